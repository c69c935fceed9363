// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace quorvel {

// Writes all of `data`, going on after short writes and interrupted calls; false (with errno set)
// when a write fails.
bool write_all(int fd, std::string_view data);

}  // namespace quorvel
