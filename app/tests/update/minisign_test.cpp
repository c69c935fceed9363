// Signatures made by the minisign tool with key pairs made for the test.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/numpy_ref.h"
#include "support/update_packages.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::write_bytes;

// The encoding helper reads a file, so the bytes go through scratch, which is overwritten.
std::string to_base64(const std::string & bytes, const fs::path & scratch) {
    write_bytes(scratch, bytes);
    return test::base64_of_file(scratch);
}

// Decodes by running the base64 command on scratch, which is overwritten with the text first. The
// single quotes keep a path with spaces in one argument.
std::string from_base64(const std::string & text, const fs::path & scratch) {
    write_bytes(scratch, text);
    FILE * pipe = ::popen(("base64 -d '" + scratch.string() + "'").c_str(), "r");
    std::string out;
    char buffer[4096];
    // Appends exactly the count that was read, so NUL bytes in the decoded data are kept, and
    // stops when a read gives nothing.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class MinisignTest : public ::testing::Test {
  protected:
    // The key pairs are made once and shared by the tests of this suite, so the pointers are
    // static and freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        keys_ = new test::MinisignKeys();
        other_ = new test::MinisignKeys();
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete other_;
    }
    void SetUp() override {
        write_bytes(file_, std::string(300'000, 'q') + "package");
        write_bytes(other_file_, "another file");
    }
    // Checks file_ against the signature with the public key of the given pair. It returns a
    // value, so it can't use the ASSERT macros, which return without one.
    Status verify(const std::string & signature, const test::MinisignKeys & keys) {
        const auto key = parse_minisign_public_key(keys.pubkey());
        EXPECT_TRUE(key.ok()) << key.error();
        return verify_minisign(file_, signature, *key);
    }
    // Turns success into "ok", so one EXPECT_EQ covers both outcomes and prints the reason when
    // they differ.
    static std::string error_of(const Status & s) { return s ? "ok" : s.error(); }

    static inline test::MinisignKeys * keys_ = nullptr;
    static inline test::MinisignKeys * other_ = nullptr;
    sornak::test::TempDir dir_;
    fs::path file_ = dir_.path() / "package.tar.gz";
    fs::path other_file_ = dir_.path() / "other";
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
    EXPECT_EQ(error_of(verify(keys_->sign(file_), *keys_)), "ok");
    EXPECT_EQ(error_of(verify(keys_->sign(file_, true), *keys_)), "ok");
    // The key line alone is accepted as well as the key file.
    const auto bare = parse_minisign_public_key(keys_->key_line());
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(error_of(verify_minisign(file_, keys_->sign(file_), *bare)), "ok");
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
    const std::string good = keys_->sign(file_);
    const std::string sig_text = from_base64(good, dir_.path() / "s");
    // Replaces one line of the signature's text, counted from 0, and encodes the whole again. For
    // index 2 the loop steps past two line feeds; the replacement stops before the next one, so
    // the number of lines stays the same.
    const auto lines_replaced = [&](size_t index, const std::string & line) {
        std::string text = sig_text;
        size_t start = 0;
        for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
        text.replace(start, text.find('\n', start) - start, line);
        return to_base64(text, dir_.path() / "t");
    };
    // The second line holds the signature itself, as base64 inside text that was base64 already,
    // so it is decoded a second time.
    const size_t line1 = sig_text.find('\n') + 1;
    std::string raw = from_base64(sig_text.substr(line1, sig_text.find('\n', line1) - line1), dir_.path() / "r");
    // The first two decoded bytes name the algorithm. Changing just these keeps the length right,
    // so the algorithm is the only thing to object to.
    raw.replace(0, 2, "Xx");
    const std::string unknown_alg = to_base64(raw, dir_.path() / "u");
    const struct {
        std::string name, signature, reason;
        const test::MinisignKeys * keys;
    } cases[] = {
        {"wrong key", good, "the signature was made with another key than the update public key", other_},
        {"signature over another file", keys_->sign(other_file_), "the signature does not match the package", keys_},
        {"legacy over another file", keys_->sign(other_file_, true), "the signature does not match the package", keys_},
        {"trusted comment changed", lines_replaced(2, "trusted comment: timestamp:1"),
         "the signature's trusted comment does not verify", keys_},
        {"not base64", "%%% not base64 %%%", "the signature is not valid base64", keys_},
        {"not text", to_base64(std::string("\xff\xfe\x00\x01", 4), dir_.path() / "b"), "the signature is not text",
         keys_},
        {"one line", to_base64("untrusted comment: x\n", dir_.path() / "o"),
         "the signature is not a minisign signature", keys_},
        {"unknown algorithm", lines_replaced(1, unknown_alg), "the signature uses an unknown algorithm", keys_},
    };
    for (const auto & c : cases) EXPECT_EQ(error_of(verify(c.signature, *c.keys)), c.reason) << c.name;

    // Comes after the table, because its cases need file_ as it was when good was made.
    write_bytes(file_, "changed after signing");
    EXPECT_EQ(error_of(verify(good, *keys_)), "the signature does not match the package");
}

TEST_F(MinisignTest, PublicKeyForms) {
    // Key bytes that happen to hold a line feed are still a key line, not a key file.
    std::string raw = "Ed" + std::string("\n\n\n\n\n\n\n\n") + std::string(32, '\n');
    // The raw key is 2 + 8 + 32 = 42 bytes: the algorithm, the key id and the key.
    const auto key = parse_minisign_public_key(to_base64(raw, dir_.path() / "nl"));
    ASSERT_TRUE(key.ok()) << key.error();
    // The id starts right after "Ed", so its first byte is the first of the line feeds.
    EXPECT_EQ(key->id[0], '\n');

    // The last form has both lines of a key file, but its key line decodes to two bytes instead of
    // 42.
    for (const std::string & bad : {std::string(""), std::string("not base64 at all"),
                                    to_base64("untrusted comment: only a comment\n", dir_.path() / "k"),
                                    to_base64("untrusted comment: c\nRWQ=\n", dir_.path() / "k2")}) {
        const auto key = parse_minisign_public_key(bad);
        ASSERT_FALSE(key.ok()) << bad;
    }
}

}  // namespace
}  // namespace quorvel
