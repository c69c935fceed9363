/*
 * Calls write until nothing is left, dropping the accepted bytes each time; empty data succeeds
 * without a call.
 */
#include "util/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace quorvel {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace quorvel
