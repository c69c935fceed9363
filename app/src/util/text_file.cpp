/*
 * Reads whole files into memory and turns system errors and paths into text for display. A missing
 * file is a success with an empty optional, distinct from an existing empty file, which gives an
 * empty string; other failures become an Error. read_text_file adds a UTF-8 check to
 * read_file_bytes.
 */
#include "util/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/unicode.h"

namespace quorvel {

std::string system_error_text(int err) {
    char buf[256];
    // GNU strerror_r: the answer may or may not be in `buf`.
    const char * text = strerror_r(err, buf, sizeof buf);
    return text;
}

std::string display_path(const std::filesystem::path & path) { return lossy_utf8(path.native()); }

Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Error{system_error_text(errno)};
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the error of the read is saved first.
            const int err = errno;
            ::close(fd);
            return Error{system_error_text(err)};
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(text)};
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path & path) {
    auto bytes = read_file_bytes(path);
    // A missing file has no bytes to check and passes through as it is.
    if (bytes && bytes->has_value() && !is_valid_utf8(**bytes)) return Error{"stream did not contain valid UTF-8"};
    return bytes;
}

}  // namespace quorvel
