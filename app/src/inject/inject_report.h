// What one injection did: the method, whether it worked, how long it took, how many characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "inject/inject_method.h"
#include "util/json.h"

namespace quorvel {

struct InjectReport {
    InjectMethod method = InjectMethod::TypeText;
    std::string label;
    bool ok = true;  // exactly when `error` is absent
    unsigned __int128 elapsed_ms = 0;
    std::uint64_t chars = 0;  // Unicode scalar values of the text, whatever the outcome
    std::optional<std::string> error;
};

// The compact JSON form carried in event payloads: "method", "label", "ok", "elapsed_ms",
// "chars", "error" (null when absent), in that order.
Json write_inject_report(const InjectReport & report);

}  // namespace quorvel
