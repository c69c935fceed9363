/*
 * Supplies the UTF-8 and character class primitives under the pre-tokenizers and codecs. Decoding
 * goes through one non-throwing routine, which utf8_next wraps with exceptions and utf8_to_byte
 * with a -1 result. Class lookups use a direct table for the first 0x10000 code points and a
 * binary search above. That table and the byte alphabet are built on first use and only read
 * afterwards.
 */
#include "text/unicode.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "text/unicode_ranges.h"

namespace sornak::unicode {
namespace {

// The White_Space property, sorted.
constexpr std::array<uint32_t, 25> kWhitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// The binary search relies on the list staying in ascending order.
bool is_whitespace_cp(uint32_t cp) { return std::binary_search(kWhitespace.begin(), kWhitespace.end(), cp); }

// Finds the first range that starts after the code point and steps back one, so the ranges must be
// sorted by start. A code point before the first range has no bits.
uint16_t range_bits(uint32_t cp) {
    const CodepointRange * end = kCodepointRanges + kCodepointRangeCount;
    const CodepointRange * it =
        std::upper_bound(kCodepointRanges, end, cp, [](uint32_t v, const CodepointRange & r) { return v < r.start; });
    return it == kCodepointRanges ? 0 : (it - 1)->bits;
}

// Direct class table of the Basic Multilingual Plane, whitespace bit included.
const std::vector<uint16_t> & bmp_table() {
    // C++ initialises a function-local static exactly once, even when several threads arrive
    // together.
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(0x10000);
        // A range ends where the next one starts, so the loop needs a following entry and stops
        // before the last.
        for (size_t r = 0; r + 1 < kCodepointRangeCount && kCodepointRanges[r].start < t.size(); ++r) {
            // Clamps a range that crosses 0x10000 to the end of the table.
            const uint32_t hi = std::min<uint32_t>(kCodepointRanges[r + 1].start, t.size());
            std::fill(t.begin() + kCodepointRanges[r].start, t.begin() + hi, kCodepointRanges[r].bits);
        }
        for (uint32_t cp : kWhitespace) t[cp] |= CodepointFlags::whitespace;
        return t;
    }();
    return table;
}

enum class Utf8Error { none, two_byte, three_byte, four_byte, lead };

// Decodes one character at `offset` of n > offset bytes without throwing.
Utf8Error decode_one(const char * s, size_t n, size_t * offset, uint32_t * cp) {
    const auto byte = [s](size_t i) { return static_cast<uint8_t>(s[i]); };
    const size_t i = *offset;
    const uint8_t lead = byte(i);
    int len;
    Utf8Error error;
    uint32_t value;
    if (lead < 0x80) {
        *cp = lead;
        *offset = i + 1;
        return Utf8Error::none;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, error = Utf8Error::two_byte, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, error = Utf8Error::three_byte, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, error = Utf8Error::four_byte, value = lead & 0x07;
    } else {
        // Reached by a continuation byte or by 0xF8 and above in lead position. The offset and
        // code point are written only on success, so a failed call leaves both as they were.
        return Utf8Error::lead;
    }
    for (int k = 1; k < len; ++k) {
        // The bound is tested before the byte is read, so a sequence cut off by the end of the
        // text gives the same error as a wrong continuation byte.
        if (i + k >= n || (byte(i + k) & 0xC0) != 0x80) return error;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    *cp = value;
    *offset = i + len;
    return Utf8Error::none;
}

// A reversible mapping of all 256 bytes to characters, so arbitrary bytes can be handled as text
// and recovered later.
struct ByteAlphabet {
    std::array<uint32_t, 256> codepoint{};
    std::array<std::string, 256> utf8;
    // 188 bytes keep their own value and the other 68 get 0x100 to 0x143, so 0x144 entries cover
    // the alphabet.
    std::array<int16_t, 0x144> byte_of;  // code point -> byte, -1 outside the alphabet
};

const ByteAlphabet & byte_alphabet() {
    static const ByteAlphabet alphabet = [] {
        ByteAlphabet a;
        a.byte_of.fill(-1);
        uint32_t next_extra = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            // Bytes 0 to 32 are the first 33 replaced, so a space, byte 32, becomes 0x100 + 32 =
            // U+0120.
            const uint32_t cp = printable ? static_cast<uint32_t>(b) : next_extra++;
            a.codepoint[b] = cp;
            a.utf8[b] = codepoint_to_utf8(cp);
            a.byte_of[cp] = static_cast<int16_t>(b);
        }
        return a;
    }();
    return alphabet;
}

}  // namespace

// Uses the upper four bits only: 0xE2 gives index 14, length 3. Continuation bytes count as 1, so
// a caller stepping by the result always advances, but the sequence itself is not checked.
int utf8_seq_len(uint8_t lead) {
    static constexpr int kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLengths[lead >> 4];
}

std::string codepoint_to_utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+2581 gives 0xE0 | 0x2 = E2, then 0x80 | 0x16 = 96 and 0x80 | 0x01 = 81.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        throw std::invalid_argument("sornak::unicode: codepoint out of range");
    }
    return out;
}

// Advances the offset past one character; when it throws, the offset still points at the malformed
// one.
uint32_t utf8_next(const std::string & text, size_t * offset) {
    if (*offset >= text.size()) throw std::out_of_range("sornak::unicode: offset past the end of the text");
    uint32_t cp = 0;
    switch (decode_one(text.data(), text.size(), offset, &cp)) {
        case Utf8Error::none:
            return cp;
        case Utf8Error::two_byte:
            throw std::invalid_argument("sornak::unicode: malformed UTF-8 (2-byte)");
        case Utf8Error::three_byte:
            throw std::invalid_argument("sornak::unicode: malformed UTF-8 (3-byte)");
        case Utf8Error::four_byte:
            throw std::invalid_argument("sornak::unicode: malformed UTF-8 (4-byte)");
        case Utf8Error::lead:
            break;
    }
    throw std::invalid_argument("sornak::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> utf8_to_codepoints(const std::string & text) {
    std::vector<uint32_t> out;
    // Every code point takes at least one byte, so the byte count is an upper bound and the vector
    // never regrows.
    out.reserve(text.size());
    for (size_t offset = 0; offset < text.size();) out.push_back(utf8_next(text, &offset));
    return out;
}

CodepointFlags codepoint_flags(uint32_t cp) {
    // The table already holds the whitespace bit, so this common case is a single array read.
    if (cp < 0x10000) return CodepointFlags{bmp_table()[cp]};
    uint16_t bits = range_bits(cp);
    if (is_whitespace_cp(cp)) bits |= CodepointFlags::whitespace;
    return CodepointFlags{bits};
}

uint32_t byte_to_codepoint(uint8_t byte) { return byte_alphabet().codepoint[byte]; }

const std::string & byte_to_utf8(uint8_t byte) { return byte_alphabet().utf8[byte]; }

// Inverse of byte_to_utf8: C4 A0 decodes to U+0120 and returns 32. The text must be exactly one
// character; empty, malformed or longer input gives -1.
int32_t utf8_to_byte(const std::string & text) {
    if (text.empty()) return -1;
    size_t offset = 0;
    uint32_t cp = 0;
    if (decode_one(text.data(), text.size(), &offset, &cp) != Utf8Error::none || offset != text.size()) return -1;
    const auto & byte_of = byte_alphabet().byte_of;
    // The bound must come first, as code points past 0x143 have no slot in the table.
    return cp < byte_of.size() ? byte_of[cp] : -1;
}

}  // namespace sornak::unicode
