/*
 * Converts hot-key text to a function key and back to its display name.
 */
#include "hotkey/function_key.h"

#include "util/unicode.h"

namespace quorvel {

std::string FunctionKey::name() const { return "F" + std::to_string(number); }

std::optional<FunctionKey> parse_hotkey(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    // At most two digits can follow the letter, so `number` stays below 100 and cannot overflow.
    if (t.size() < 2 || t.size() > 3 || (t[0] != 'f' && t[0] != 'F')) return std::nullopt;
    int number = 0;
    for (const char c : t.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    // The first digit is tested separately because "f09" would otherwise pass as 9.
    if (t[1] == '0' || number < 1 || number > 24) return std::nullopt;
    return FunctionKey{number};
}

}  // namespace quorvel
