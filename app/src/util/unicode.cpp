/*
 * Checks, decodes and rewrites UTF-8 on top of one strict decoder, which looks at a single
 * sequence and gives its length, or 0 when it is malformed. Validation stops at the first 0, while
 * the code point reader turns it into U+FFFD and steps one byte, so the loops built on that reader
 * move forward and end even on broken input. The position must be below the text's size when
 * either is called, because the first byte is read without a check. No state is kept between
 * calls.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <format>

namespace quorvel {
namespace {

// The length of the well-formed sequence at `pos`, or 0 when it is not one (overlong forms,
// surrogates and values beyond U+10FFFF are refused).
size_t sequence_length(std::string_view t, size_t pos, char32_t & cp) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(t[i]); };
    const uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before its missing bytes would be
    // read.
    if (pos + len > t.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        const uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bit patterns alone let through values that UTF-8 forbids: C0 AF decodes to 0x2F, below
    // the two-byte minimum of 0x80, and F4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        const size_t len = sequence_length(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

char32_t next_code_point(std::string_view text, size_t & pos) {
    char32_t cp;
    const size_t len = sequence_length(text, pos, cp);
    if (len == 0) {
        // One byte and not the whole announced length, so that a good character after a broken
        // start survives: E2 82 41 gives U+FFFD twice and then A.
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

void append_utf8(std::string & out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // The lead byte carries the high bits and each following byte six more: U+00E9 becomes C3
        // A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) append_utf8(out, next_code_point(text, pos));
    return out;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    // The end is found by reading forwards: it moves past each character that is not white space
    // and so stops after the last one. If there is none, it stays equal to begin and the result is
    // empty.
    size_t end = begin;
    size_t pos = begin;
    while (pos < text.size()) {
        if (!is_white_space(next_code_point(text, pos))) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> split_trimmed(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    // The separator must not be empty, since it would be found at 0 and nothing would be removed.
    // The last piece, with no separator after it, is handled before the loop ends.
    for (;;) {
        const size_t cut = text.find(separator);
        const std::string_view piece = trim_white_space(text.substr(0, cut));
        if (!piece.empty()) pieces.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + separator.size());
    }
    return pieces;
}

std::string to_lower(std::string_view text) {
    // ICU's tables, not the C library's: those come with a UTF-8 locale that may not be installed.
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        // u_tolower maps one code point to one code point, so this two-character result has to be
        // written out here.
        if (cp == 0x130)
            out += "i\xcc\x87";  // the one character whose lower case is two
        else
            append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
    return out;
}

std::string quote_for_message(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        // Kept so that the default case can copy the original bytes; an invalid byte therefore
        // passes through unchanged, not as U+FFFD.
        const size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
                    out += std::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
                else
                    out.append(text.substr(start, pos - start));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace quorvel
