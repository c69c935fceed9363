/*
 * Collects the string items of the "hold_keys" array without checking their spelling; a missing
 * entry or a non-array value gives an empty list.
 */
#include "hotkey/hold_keys.h"

namespace quorvel {

std::vector<std::string> read_hold_keys(const Json & config) {
    std::vector<std::string> names;
    const auto it = config.find("hold_keys");
    if (it == config.end() || !it->is_array()) return names;
    for (const auto & item : *it) {
        if (item.is_string()) names.push_back(item.get<std::string>());
    }
    return names;
}

}  // namespace quorvel
