// The program's version as the pages and the update check see it.
#pragma once

#include <string_view>

namespace quorvel {

inline constexpr std::string_view kApplicationVersion = "0.3.1";

}  // namespace quorvel
