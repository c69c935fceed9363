#include "inject/inject_report.h"

#include <cstdint>
#include <limits>
#include <string>

namespace quorvel {

Json write_inject_report(const InjectReport & report) {
    Json json = Json::object();
    json["method"] = std::string(inject_method_id(report.method));
    json["label"] = report.label;
    json["ok"] = report.ok;
    // No injection lasts 2^64 ms; the wide field only mirrors the report's in-memory type.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    json["elapsed_ms"] = report.elapsed_ms > kMax ? kMax : static_cast<std::uint64_t>(report.elapsed_ms);
    json["chars"] = report.chars;
    json["error"] = report.error ? Json(*report.error) : Json(nullptr);
    return json;
}

}  // namespace quorvel
