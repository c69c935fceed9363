/*
 * Pins down the behaviour of the UTF-8 encoder and decoder, the code point classifier with its
 * range table, and the mapping between raw bytes and printable code points. The tests share no
 * state, so their order does not matter. The classifier is checked first against hand-picked code
 * points, then the table's shape is checked, and finally lookups are compared with the table
 * across the whole code space. The byte mapping is compared with a second, rule-based computation
 * kept here, so an error in the real one cannot hide behind itself.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/unicode_ranges.h"

namespace sornak::unicode {
namespace {

using F = CodepointFlags;

// Length comes from the lead byte alone and is no validity check: 0x80 gives 1 and 0xFF gives 4,
// yet utf8_next rejects both as lead bytes.
TEST(Utf8Test, SequenceLengthByHighNibble) {
    const std::vector<std::pair<uint8_t, int>> cases = {{0x00, 1}, {0x41, 1}, {0x7F, 1}, {0x80, 1},
                                                        {0xBF, 1}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3},
                                                        {0xEF, 3}, {0xF0, 4}, {0xF8, 4}, {0xFF, 4}};
    for (const auto & [lead, len] : cases) EXPECT_EQ(utf8_seq_len(lead), len) << int(lead);
}

TEST(Utf8Test, EncodeAndDecodeRoundTripEveryLength) {
    // Values sit on both sides of each length change, such as 0x7F (one byte) and 0x80 (two
    // bytes). The surrogate 0xD800 is included because it must encode like any other three-byte
    // value.
    for (uint32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        const std::string s = codepoint_to_utf8(cp);
        size_t off = 0;
        EXPECT_EQ(utf8_next(s, &off), cp);
        EXPECT_EQ(off, s.size());
    }
    EXPECT_EQ(codepoint_to_utf8(0xD800), "\xED\xA0\x80");
    EXPECT_EQ(codepoint_to_utf8(0x20AC), "\xE2\x82\xAC");
    EXPECT_EQ(codepoint_to_utf8(0x1F600), "\xF0\x9F\x98\x80");
}

TEST(Utf8Test, DecodeErrorsAndLenientForms) {
    struct Case {
        std::string bytes;
        const char * error;  // null: decodes to `cp`
        uint32_t cp;
    };
    // The decoder checks structure, not Unicode validity. F7 BF BF BF carries 3 + 18 one bits and
    // gives 0x1FFFFF; F5 80 80 80 gives 5 << 18 = 0x140000.
    const std::vector<Case> cases = {
        {"\xC3\x41", "sornak::unicode: malformed UTF-8 (2-byte)", 0},
        {"\xC3", "sornak::unicode: malformed UTF-8 (2-byte)", 0},
        {"\xE2\x82", "sornak::unicode: malformed UTF-8 (3-byte)", 0},
        {"\xE2\x28\xAC", "sornak::unicode: malformed UTF-8 (3-byte)", 0},
        {"\xF0\x9F\x98", "sornak::unicode: malformed UTF-8 (4-byte)", 0},
        {"\x80", "sornak::unicode: malformed UTF-8 lead byte", 0},
        {"\xF8\x80\x80\x80", "sornak::unicode: malformed UTF-8 lead byte", 0},
        {"\xFF", "sornak::unicode: malformed UTF-8 lead byte", 0},
        {std::string("\xC0\x80", 2), nullptr, 0},  // over-long NUL accepted
        {"\xED\xA0\x80", nullptr, 0xD800},         // surrogate accepted
        {"\xF7\xBF\xBF\xBF", nullptr, 0x1FFFFF},   // beyond U+10FFFF, still decoded
        {"\xF5\x80\x80\x80", nullptr, 0x140000},
    };
    for (const auto & c : cases) {
        size_t off = 0;
        if (c.error) {
            try {
                // Reaching the line after this call means nothing was thrown. An exception of
                // another type is not caught here and fails the test.
                utf8_next(c.bytes, &off);
                ADD_FAILURE() << "no error for " << c.error;
            } catch (const std::invalid_argument & e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_EQ(utf8_next(c.bytes, &off), c.cp);
            EXPECT_EQ(off, c.bytes.size());
        }
    }
    // The encoder is stricter than the decoder: it refuses values above 0x10FFFF, so a decoded
    // value cannot always be encoded again.
    EXPECT_THROW(codepoint_to_utf8(0x110000), std::invalid_argument);
    try {
        codepoint_to_utf8(0x110000);
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "sornak::unicode: codepoint out of range");
    }
    EXPECT_EQ(utf8_to_codepoints("a\xC3\xA9\xE2\x82\xAC"), (std::vector<uint32_t>{'a', 0xE9, 0x20AC}));
    // A truncated tail makes the whole conversion throw; the two good characters before it are not
    // returned.
    EXPECT_THROW(utf8_to_codepoints("ok\xC3"), std::invalid_argument);
}

TEST(CodepointFlagsTest, Classes) {
    // Bits are compared exactly, so whitespace must appear beside the class bit where it applies.
    // Unassigned code points carry the undefined bit, whereas values from 0x110000 up give 0.
    const std::vector<std::pair<uint32_t, uint16_t>> cases = {
        {0x0000, F::control},
        {0x0009, F::control | F::whitespace},
        {0x000A, F::control | F::whitespace},
        {0x0020, F::separator | F::whitespace},
        {0x0041, F::letter},
        {0x0030, F::number},
        {0x0021, F::punctuation},
        {0x0024, F::symbol},
        {0x0085, F::control | F::whitespace},
        {0x00A0, F::separator | F::whitespace},
        {0x00AD, F::control},  // soft hyphen, Cf
        {0x0300, F::mark},
        {0x0378, F::undefined},
        {0x1680, F::separator | F::whitespace},
        {0x200B, F::control},
        {0x2028, F::separator | F::whitespace},
        {0x2160, F::number},
        {0x3000, F::separator | F::whitespace},
        {0xD800, F::control},  // surrogate
        {0xE000, F::control},  // private use
        {0xFFFF, F::undefined},
        {0x1F600, F::symbol},
        {0x20000, F::letter},
        {0x2EBF0, F::letter},  // added in Unicode 15.1
        {0x2EE5D, F::letter},
        {0x2EE5E, F::undefined},
        {0x2FFC, F::symbol},  // added in Unicode 15.1
        {0x31EF, F::symbol},  // added in Unicode 15.1
        {0xE0001, F::control},
        {0x10FFFD, F::control},
        {0x10FFFF, F::undefined},
        {0x110000, 0},
        {0xFFFFFFFF, 0},
    };
    for (const auto & [cp, bits] : cases) EXPECT_EQ(codepoint_flags(cp).bits, bits) << std::hex << cp;
}

TEST(CodepointFlagsTest, RangeTableShape) {
    // Fatal on mismatch, since the checks below index into the table. Any change to the table that
    // alters its entry count must update this number.
    ASSERT_EQ(kCodepointRangeCount, 2273u);
    const std::vector<std::pair<uint32_t, uint16_t>> first = {
        {0x00, F::control},     {0x20, F::separator}, {0x21, F::punctuation}, {0x24, F::symbol},
        {0x25, F::punctuation}, {0x2B, F::symbol},    {0x2C, F::punctuation}, {0x30, F::number},
        {0x3A, F::punctuation}, {0x3C, F::symbol},    {0x3F, F::punctuation}, {0x41, F::letter}};
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(kCodepointRanges[i].start, first[i].first) << i;
        EXPECT_EQ(kCodepointRanges[i].bits, first[i].second) << i;
    }
    // Strictly rising starts are what a range search relies on, and differing neighbours mean no
    // range is split needlessly. Whitespace is never stored in the table, so the lookup has to add
    // it.
    for (size_t i = 1; i < kCodepointRangeCount; ++i) {
        EXPECT_LT(kCodepointRanges[i - 1].start, kCodepointRanges[i].start) << i;
        EXPECT_NE(kCodepointRanges[i - 1].bits, kCodepointRanges[i].bits) << i;
        EXPECT_EQ(kCodepointRanges[i].bits & F::whitespace, 0) << i;
    }
    // The closing entry ends the last real range, letting each range's end be read as the next
    // start minus one.
    EXPECT_EQ(kCodepointRanges[kCodepointRangeCount - 1].start, 0x110000u);
    EXPECT_EQ(kCodepointRanges[kCodepointRangeCount - 1].bits, 0);
}

// Both lookups (direct table and range search) give each range's bits at its two ends, and every
// code point gets exactly one class bit (plus whitespace).
TEST(CodepointFlagsTest, LookupsFollowTheTable) {
    // Stops before the closing entry, which has no successor. For the range starting at 0x21 the
    // next start is 0x24, so 0x21 and 0x23 are probed.
    for (size_t r = 0; r + 1 < kCodepointRangeCount; ++r) {
        const uint32_t ends[] = {kCodepointRanges[r].start, kCodepointRanges[r + 1].start - 1};
        for (uint32_t cp : ends) EXPECT_EQ(codepoint_flags(cp).bits & ~F::whitespace, kCodepointRanges[r].bits) << cp;
    }
    size_t whitespace = 0;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        const uint16_t bits = codepoint_flags(cp).bits;
        const uint16_t cls = bits & ~F::whitespace;
        // cls & (cls - 1) clears the lowest set bit, so zero means a single bit was set. ASSERT
        // stops at the first bad code point instead of reporting up to a million.
        ASSERT_TRUE(cls != 0 && (cls & (cls - 1)) == 0) << std::hex << cp;
        if (bits & F::whitespace) ++whitespace;
    }
    EXPECT_EQ(whitespace, 25u);
}

// Independent statement of the byte-level alphabet.
uint32_t alphabet_codepoint(int b) {
    // These bytes stand for themselves; the rest are numbered upwards from 0x100 in byte order.
    if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174) return b;
    // Counts the remapped bytes below b. For 173 these are 0 to 32 (33 bytes) and 127 to 160 (34
    // bytes), so the rank is 67 and the result 0x143.
    int rank = 0;
    for (int k = 0; k < b; ++k)
        if (!((k >= 33 && k <= 126) || (k >= 161 && k <= 172) || k >= 174)) ++rank;
    return 0x100 + rank;
}

TEST(ByteAlphabetTest, EveryByteRoundTrips) {
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(byte_to_codepoint(static_cast<uint8_t>(b)), alphabet_codepoint(b)) << b;
        EXPECT_EQ(byte_to_utf8(static_cast<uint8_t>(b)), codepoint_to_utf8(alphabet_codepoint(b))) << b;
        // Getting each byte back also proves that no two bytes share a text.
        EXPECT_EQ(utf8_to_byte(byte_to_utf8(static_cast<uint8_t>(b))), b);
    }
    EXPECT_EQ(byte_to_codepoint(' '), 0x120u);
    EXPECT_EQ(byte_to_codepoint('\n'), 0x10Au);
    EXPECT_EQ(byte_to_codepoint(173), 0x143u);
}

TEST(ByteAlphabetTest, NonAlphabetTextsAnswerMinusOne) {
    // The text must be exactly one character of the alphabet. A plain space fails because byte 32
    // is written as U+0120, and malformed UTF-8 yields -1 here rather than an exception.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"\xC4\xA0", 32},
        {"A", 65},
        {"AB", -1},
        {"", -1},
        {"\xC2\xAD", -1},  // U+00AD: byte 173 is U+0143
        {" ", -1},
        {"\xC5\x84", -1},  // U+0144, past the alphabet
        {"\xC3", -1},
        {"\x80", -1},
        {"\xC4\xA0\xC4\xA0", -1},
        {"\xE2\x82\xAC", -1},
    };
    for (const auto & [text, byte] : cases) EXPECT_EQ(utf8_to_byte(text), byte) << text;
}

}  // namespace
}  // namespace sornak::unicode
