/*
 * Gives injection methods their names and writes an injection report as JSON. Both name functions
 * and the report go through names_of and its one table, so a method's id and label come from the
 * same row.
 */
#include "hold/injector.h"

#include <iterator>

namespace quorvel {

namespace {

struct MethodNames {
    std::string_view id, label;
};

// Indexed by the method's value.
constexpr MethodNames kMethodNames[] = {
    {"type-text", "typed text"},
    {"type-keys", "typed per key"},
    {"clipboard-paste", "clipboard + Cmd+V"},
    {"clipboard-only", "clipboard only"},
};

// A value outside the table falls back to row 0 instead of reading past the end: 4 gives
// "type-text".
const MethodNames & names_of(InjectMethod method) {
    const auto index = static_cast<size_t>(method);
    return kMethodNames[index < std::size(kMethodNames) ? index : 0];
}

}  // namespace

std::string_view inject_method_id(InjectMethod method) { return names_of(method).id; }

std::string_view inject_method_label(InjectMethod method) { return names_of(method).label; }

AppConfig write_inject_report(const InjectReport & report) {
    AppConfig json = AppConfig::object();
    json["method"] = inject_method_id(report.method);
    json["label"] = inject_method_label(report.method);
    json["ok"] = report.ok();
    json["elapsed_ms"] = report.elapsed_ms;
    json["chars"] = report.chars;
    json["error"] = report.error ? AppConfig(*report.error) : AppConfig(nullptr);
    return json;
}

}  // namespace quorvel
