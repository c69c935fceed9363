// The four ways a text reaches the focused application, their ids and report labels.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "util/guarded.h"
#include "util/result.h"

namespace quorvel {

enum class InjectMethod : std::uint8_t {
    TypeText = 0,        // the whole text in one typing operation
    TypeKeys = 1,        // one key click per character
    ClipboardPaste = 2,  // clipboard set, Ctrl+V, previous clipboard restored
    ClipboardOnly = 3,   // clipboard set, nothing typed
};

inline constexpr std::array<InjectMethod, 4> kInjectMethods = {
    InjectMethod::TypeText, InjectMethod::TypeKeys, InjectMethod::ClipboardPaste, InjectMethod::ClipboardOnly};

// "type-text", "type-keys", "clipboard-paste", "clipboard-only".
std::string_view inject_method_id(InjectMethod method);

// "typed text", "typed per key", "clipboard + Ctrl+V", "clipboard only".
std::string_view inject_method_label(InjectMethod method);

// Exact, case-sensitive match of the four ids; any other text fails with a message naming them.
Result<InjectMethod> parse_inject_method(std::string_view id);

// Stores the method every later dictation and paste-again uses; fails with kPoisonedLock.
Status store_method(Guarded<InjectMethod> & slot, InjectMethod method);

}  // namespace quorvel
