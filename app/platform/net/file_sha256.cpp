/*
 * Feeds a file piece by piece into OpenSSL's SHA-256 and spells the digest in hexadecimal, so
 * memory use does not grow with the file. The descriptor and the digest context belong to small
 * owners that release them on every return. Failures come back as an Error with the path and a
 * reason.
 */
#include "file_sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <format>
#include <memory>
#include <vector>

#include "util/text_file.h"

namespace quorvel {
namespace {

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

struct DigestFree {
    void operator()(EVP_MD_CTX * ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> file_sha256(const std::filesystem::path & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{std::format("open {}: {}", display_path(path), system_error_text(errno))};
    const FdCloser closer{fd};

    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    // OpenSSL sets no errno here, so a missing context and a failed start are both reported as
    // lack of memory.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return Error{std::format("read {}: {}", display_path(path), system_error_text(ENOMEM))};

    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before it delivered anything; trying again loses no
            // data.
            if (errno == EINTR) continue;
            return Error{std::format("read {}: {}", display_path(path), system_error_text(errno))};
        }
        // Zero means the end of the file. An empty file gets here at once and yields the digest of
        // no bytes.
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half comes first: the byte 0xa7 becomes "a7".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

}  // namespace quorvel
