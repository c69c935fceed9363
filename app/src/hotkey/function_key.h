// The function keys F1 to F24 that can serve as the hot key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct FunctionKey {
    int number = 9;  // 1 to 24

    std::string name() const;  // "F1" … "F24", as messages show it
    bool operator==(const FunctionKey &) const = default;
};

// "f1" … "f24" in any letter case with white space around it; anything else (f0, f25, f09,
// "F 9") is none.
std::optional<FunctionKey> parse_hotkey(std::string_view text);

}  // namespace quorvel
