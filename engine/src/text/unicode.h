// UTF-8 codec, code-point classes and the byte-level alphabet of byte-level BPE vocabularies.
// Everything here is a pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sornak::unicode {

// Class bits of a code point. Code points from U+110000 up have none.
struct CodepointFlags {
    enum : uint16_t {
        undefined = 0x001,    // Cn
        number = 0x002,       // Nd Nl No
        letter = 0x004,       // Lu Ll Lt Lm Lo
        separator = 0x008,    // Zs Zl Zp
        mark = 0x010,         // Mn Mc Me
        punctuation = 0x020,  // Pc Pd Ps Pe Pi Pf Po
        symbol = 0x040,       // Sm Sc Sk So
        control = 0x080,      // Cc Cf Cs Co
        whitespace = 0x100,   // the White_Space property
    };
    uint16_t bits = 0;

    bool has(uint16_t mask) const { return (bits & mask) != 0; }
    bool is_letter() const { return has(letter); }
    bool is_number() const { return has(number); }
    bool is_whitespace() const { return has(whitespace); }
    // None of whitespace, letter, number, and some other class.
    bool is_punctuation_like() const {
        return !has(whitespace | letter | number) && has(undefined | separator | mark | punctuation | symbol | control);
    }
};

// Sequence length by the lead byte's high four bits: 0x0-0xB 1, 0xC-0xD 2, 0xE 3, 0xF 4.
// A continuation byte used as a lead thus counts as one byte.
int utf8_seq_len(uint8_t lead);

// The UTF-8 form of a code point; surrogates are written like any other character. Throws
// std::invalid_argument "sornak::unicode: codepoint out of range" above U+10FFFF.
std::string codepoint_to_utf8(uint32_t cp);

// Decodes the character at *offset and moves *offset past it. Over-long forms and surrogates are
// accepted. Throws std::invalid_argument "sornak::unicode: malformed UTF-8 (N-byte)" for a missing
// or wrong continuation byte, "sornak::unicode: malformed UTF-8 lead byte" for a byte that cannot
// start a character, and std::out_of_range when *offset is at or past the end.
uint32_t utf8_next(const std::string & text, size_t * offset);

// Every character of the text; errors of utf8_next propagate.
std::vector<uint32_t> utf8_to_codepoints(const std::string & text);

CodepointFlags codepoint_flags(uint32_t cp);

// Byte-level alphabet: bytes 33-126, 161-172 and 174-255 stand for the code point of the same
// number; the other 68 bytes, in increasing order, for U+0100 upwards (space is U+0120).
uint32_t byte_to_codepoint(uint8_t byte);
const std::string & byte_to_utf8(uint8_t byte);  // UTF-8 of byte_to_codepoint(byte)

// The byte a byte-level character stands for; -1 when the text is not exactly one well-formed
// character of the alphabet.
int32_t utf8_to_byte(const std::string & text);

}  // namespace sornak::unicode
