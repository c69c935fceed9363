// Errors, strings and the version check: the pieces of the bindings that need no model.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "sornak_bind/error.h"
#include "sornak_bind/strings.h"
#include "sornak_bind/version.h"

namespace sornak_bind {
namespace {

using namespace std::string_literals;

// Runs each status through from_status and display() together, so a row pins the kind, its prefix
// and the engine's own wording at once. Rewording a status text in the engine fails this test too.
// The rows 22 and -1 lie outside the known statuses and show the fallback to Other, which adds no
// prefix.
TEST(ErrorTest, EveryStatusHasItsKindAndDisplay) {
    const struct {
        int status;
        ErrorKind kind;
        std::string display;  // with the context "run"
    } cases[] = {
        {0, ErrorKind::Other, "run: ok (status 0)"},
        {1, ErrorKind::InvalidArgument, "invalid argument: run: invalid argument (status 1)"},
        {2, ErrorKind::NotImplemented, "not implemented by this model: run: not implemented (status 2)"},
        {3, ErrorKind::ModelNotFound, "model file not found: run: file not found (status 3)"},
        {4, ErrorKind::LoadFailed, "model load failed: run: gguf load error (status 4)"},
        {5, ErrorKind::LoadFailed, "model load failed: run: unsupported architecture (status 5)"},
        {6, ErrorKind::LoadFailed, "model load failed: run: unsupported variant (status 6)"},
        {7, ErrorKind::OutOfMemory, "out of memory: run: out of memory (status 7)"},
        {8, ErrorKind::Backend, "backend error: run: backend error (status 8)"},
        {9, ErrorKind::InvalidArgument, "invalid argument: run: sample rate mismatch (status 9)"},
        {10, ErrorKind::Unsupported, "unsupported request: run: unsupported language (status 10)"},
        {11, ErrorKind::Unsupported, "unsupported request: run: unsupported task (status 11)"},
        {12, ErrorKind::Unsupported, "unsupported request: run: unsupported timestamp granularity (status 12)"},
        {13, ErrorKind::Aborted, "operation aborted: run: aborted by callback (status 13)"},
        {14, ErrorKind::AbiMismatch,
         "ABI struct-size mismatch: run: caller-owned struct missing or has bad struct_size (status 14)"},
        {15, ErrorKind::Unsupported,
         "unsupported request: run: model does not support runtime PNC control (reserved; not currently returned) "
         "(status 15)"},
        {16, ErrorKind::Unsupported,
         "unsupported request: run: model does not support runtime ITN control (reserved; not currently returned) "
         "(status 16)"},
        {17, ErrorKind::InputTooLong, "input too long: run: input audio too long for model context (status 17)"},
        {18, ErrorKind::Truncated,
         "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap before "
         "end-of-stream (status 18)"},
        {19, ErrorKind::Repetition,
         "output began repeating before end-of-stream: run: output repetition: decode stopped when the output began "
         "repeating itself (status 19)"},
        {20, ErrorKind::UnsupportedRole, "unsupported role: run: model does not serve the requested role (status 20)"},
        {21, ErrorKind::InputTooShort, "input too short: run: input audio too short (status 21)"},
        {22, ErrorKind::Other, "run: unknown status (status 22)"},
        {-1, ErrorKind::Other, "run: unknown status (status -1)"},
    };
    for (const auto & c : cases) {
        const Error e = Error::from_status(c.status, "run");
        // The streamed status names the failing row, since all rows share these lines.
        EXPECT_EQ(e.kind, c.kind) << c.status;
        EXPECT_EQ(e.display(), c.display) << c.status;
        // A partial transcript is attached by Session::run, not by from_status.
        EXPECT_FALSE(e.partial.has_value()) << c.status;
    }
    // The context is free text and may hold spaces and slashes; it lands unchanged between the
    // prefix and the status text.
    EXPECT_EQ(Error::from_status(4, "load /models/m.gguf").display(),
              "model load failed: load /models/m.gguf: gguf load error (status 4)");
    EXPECT_EQ(Error::from_status(4, "").display(), "model load failed: gguf load error (status 4)");
}

TEST(ErrorTest, InteriorNulNamesThePosition) {
    // The s suffix keeps the bytes after the NUL. A plain literal would be measured up to the NUL
    // and arrive as "/tmp", with nothing to find.
    const Error e = Error::interior_nul("/tmp\0x.gguf"s);
    EXPECT_EQ(e.kind, ErrorKind::InteriorNul);
    // The four characters of "/tmp" take offsets 0 to 3.
    EXPECT_EQ(e.nul_position, 4u);
    EXPECT_EQ(e.nul_bytes, "/tmp\0x.gguf"s);
    EXPECT_EQ(e.display(), "string contains an interior NUL byte: nul byte found in provided data at position: 4");
}

// Covers null, valid text and the ways a sequence can be invalid. The number of replacements
// matters as much as their presence: a sequence cut short after a good start gives one, while
// bytes that cannot begin or continue anything give one each.
TEST(StringsTest, TextFromTheEngine) {
    EXPECT_EQ(string_from_c(nullptr), "");
    // Some literals are split because a hex escape takes in all hex digits after it: "\xffb" would
    // be read as a single escape and not as the byte FF followed by "b".
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"héllo 日本 🎤", "héllo 日本 🎤"},
        {"a\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"\xc3", "\uFFFD"},  // cut short at the end
        {"\xe6\x97"
         "x",
         "\uFFFDx"},                                       // a cut three-byte sequence is one replacement
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate: no valid prefix
        {"\xc0\xaf", "\uFFFD\uFFFD"},                      // an overlong form
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xf0\x9f\x8e", "\uFFFD"},
    };
    // Inputs pass through c_str(), so each is read up to its terminating NUL, as engine text is;
    // none of the rows holds a NUL of its own. F0 9F 8E fits as far as it goes and lacks only its
    // fourth byte, so its three bytes become one U+FFFD.
    for (const auto & c : cases) EXPECT_EQ(string_from_c(c.in.c_str()), c.out) << c.in;
}

TEST(StringsTest, CountsAndCStrings) {
    EXPECT_EQ(len_to_i32(0).value(), 0);
    // The largest count that still passes; the next line tries one more.
    EXPECT_EQ(len_to_i32(INT32_MAX).value(), INT32_MAX);
    // The constant is widened to size_t before the addition, since adding 1 to INT32_MAX as an int
    // would overflow.
    const auto over = len_to_i32(size_t{INT32_MAX} + 1);
    // Stops the test here on a success, because error() would then throw.
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(over.error().display(), "invalid argument: length 2147483648 exceeds i32::MAX");

    EXPECT_EQ(c_string(std::nullopt).value(), nullptr);
    // A named variable, because the pointer is compared with the string's own c_str(): equality
    // shows that no copy was made. A temporary would be gone by the end of its statement.
    const std::optional<std::string> en = "en";
    EXPECT_EQ(c_string(en).value(), en->c_str());
    // The temporary string may die after this statement, since the error keeps its own copy of the
    // bytes.
    EXPECT_EQ(c_string("e\0n"s).error().nul_position, 1u);

    CStringList empty;
    // Null for an empty list is what Session::run passes on when no vocabulary is given.
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    // The terms sit in a named vector because the list stores only pointers to their characters.
    // The NUL in the second follows "Py", hence position 2 below.
    const std::vector<std::string> terms{"GitHub", "Py\0Torch"s};
    CStringList list;
    // An empty optional means success here, the reverse of a Result, where true means success.
    EXPECT_FALSE(next_c_string(terms[0], list).has_value());
    const auto e = next_c_string(terms[1], list);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->nul_position, 2u);
    // The refused term must not have been added. The assertion also guards the access to element 0
    // below.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list.data()[0], "GitHub");
}

// Checks the base rule first, then the comparison built on it, and last the real engine through
// check_version().
TEST(VersionTest, BasesAndMessage) {
    // "v0.4.1" stops at its first character and gives "". "10.2.." loses both trailing points, and
    // "..." is taken whole and then stripped to nothing.
    const struct {
        std::string version, base;
    } bases[] = {{"0.4.1", "0.4.1"}, {"0.4.1-rc2", "0.4.1"}, {"0.4.", "0.4"}, {"v0.4.1", ""},
                 {"", ""},           {"10.2..", "10.2"},     {"...", ""}};
    for (const auto & b : bases) EXPECT_EQ(version_base(b.version), b.base) << b.version;

    EXPECT_EQ(detail::version_mismatch("0.4.1", "0.4.1"), std::nullopt);
    // A suffix on the loaded version is ignored, as both sides are cut to 0.4.1.
    EXPECT_EQ(detail::version_mismatch("0.4.1-rc2", "0.4.1"), std::nullopt);
    EXPECT_EQ(detail::version_mismatch("0.5.0", "0.4.1"),
              "loaded Sornak library is 0.5.0, but these bindings were generated for 0.4.1 (base versions must "
              "match pre-1.0)");
    // The leading "v" leaves an empty base, so this is a mismatch although the digits agree. The
    // message quotes the loaded version in full, which shows the reason.
    EXPECT_EQ(detail::version_mismatch("v0.4.1", "0.4.1"),
              "loaded Sornak library is v0.4.1, but these bindings were generated for 0.4.1 (base versions must "
              "match pre-1.0)");
    // The engine this program is built with passes.
    EXPECT_EQ(check_version(), std::nullopt);
}

}  // namespace
}  // namespace sornak_bind
