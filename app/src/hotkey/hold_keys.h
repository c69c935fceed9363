// The modifier keys that can start a hold ("hold_keys").
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quorvel {

// In the order of the allowed-names list shown to users.
inline constexpr std::array<std::string_view, 4> kHoldKeyNames = {"fn", "right_option", "left_option", "right_command"};

// The string items of "hold_keys" in order (other items skipped); empty when it is not an array.
std::vector<std::string> read_hold_keys(const Json & config);

}  // namespace quorvel
