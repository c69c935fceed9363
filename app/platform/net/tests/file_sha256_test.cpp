/*
 * Checks the file digest against one computed by Python for the same file, and the exact wording
 * of its errors.
 */
#include "file_sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "https_server.h"
#include "support/files.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;

TEST(FileSha256Test, MatchesReferenceAcrossBufferBoundaries) {
    TempDir dir;
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // 55 bytes are the most that fit one 64-byte SHA-256 block together with the padding. 1 MiB
    // fills the read buffer exactly, one byte more needs a second read, and the last size ends
    // within the third.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{64}, size_t{1} << 20, (size_t{1} << 20) + 1,
                              (size_t{3} << 20) - 7}) {
        std::string bytes(size, '\0');
        for (char & c : bytes) c = static_cast<char>(rng());
        const fs::path file = dir.path() / ("f" + std::to_string(size));
        test::write_bytes(file, bytes);
        const auto digest = file_sha256(file);
        ASSERT_TRUE(digest.ok()) << digest.error();
        EXPECT_EQ(*digest, test::reference_sha256(file)) << size;
    }
}

TEST(FileSha256Test, Failures) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing";
    EXPECT_EQ(file_sha256(missing).error(), "open " + missing.string() + ": No such file or directory");
    // A folder can be opened for reading, so the failure appears only at the first read and
    // carries the other prefix.
    EXPECT_EQ(file_sha256(dir.path()).error(), "read " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace quorvel
