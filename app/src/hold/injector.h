// What the dictation worker needs of text injection: put a text into the focused application by
// the chosen method, and a report of how that went.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/defaults.h"

namespace quorvel {

enum class InjectMethod : uint8_t { TypeText = 0, TypeKeys = 1, ClipboardPaste = 2, ClipboardOnly = 3 };

// "type-text", "type-keys", "clipboard-paste", "clipboard-only".
std::string_view inject_method_id(InjectMethod method);
// "typed text", "typed per key", "clipboard + Cmd+V", "clipboard only".
std::string_view inject_method_label(InjectMethod method);

struct InjectReport {
    InjectMethod method = InjectMethod::TypeText;
    uint64_t elapsed_ms = 0;
    uint64_t chars = 0;  // Unicode scalar values of the text, whatever the outcome
    std::optional<std::string> error;

    bool ok() const { return !error; }
};

// {"method", "label", "ok", "elapsed_ms", "chars", "error" (or null)}.
AppConfig write_inject_report(const InjectReport & report);

class Injector {
  public:
    virtual ~Injector() = default;
    // Never fails as a call: a failure is the report's error.
    virtual InjectReport inject(InjectMethod method, std::string_view text) = 0;
};

}  // namespace quorvel
