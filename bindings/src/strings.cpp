/*
 * Converts and checks the texts and counts that cross the C API. Engine text comes in through
 * string_from_c and lossy_utf8, which walks the bytes with utf8_sequence. Outgoing text is refused
 * when it holds a NUL byte; otherwise c_string and next_c_string hand on pointers into the
 * caller's string without copying.
 */
#include "sornak_bind/strings.h"

#include <climits>
#include <cstring>
#include <format>

namespace sornak_bind {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid; `bad` then
// receives the length of its longest valid-looking prefix (at least 1), which one U+FFFD replaces.
size_t utf8_sequence(std::string_view s, size_t & bad) {
    // Plain char may be signed, and 0xC3 would then compare as negative.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        // The size test comes first so a cut sequence is not read past its end. For E6 97 78, byte
        // 1 fits and byte 2 does not, so `bad` is 2 and 78 is read afresh as "x". For ED A0 80,
        // byte 1 is above 9F, so `bad` is 1.
        const bool fits = i < s.size() && (i == 1 ? (b(i) >= lo && b(i) <= hi) : (b(i) >= 0x80 && b(i) <= 0xBF));
        if (!fits) {
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t bad = 0;
        if (const size_t n = utf8_sequence(bytes.substr(pos), bad)) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // `bad` is at least 1, so the loop moves on.
            pos += bad;
        }
    }
    return out;
}

std::string string_from_c(const char * text) { return text ? lossy_utf8(text) : std::string(); }

Result<int32_t> len_to_i32(size_t n) {
    if (n > static_cast<size_t>(INT32_MAX)) {
        Error e;
        e.kind = ErrorKind::InvalidArgument;
        e.message = std::format("length {} exceeds i32::MAX", n);
        return e;
    }
    return static_cast<int32_t>(n);
}

Result<const char *> c_string(const std::optional<std::string> & text) {
    // An absent text is a success holding null, so callers must test ok(), not the pointer.
    if (!text) return static_cast<const char *>(nullptr);
    if (text->find('\0') != std::string::npos) return Error::interior_nul(*text);
    return text->c_str();
}

std::optional<Error> next_c_string(const std::string & text, CStringList & list) {
    if (text.find('\0') != std::string::npos) return Error::interior_nul(text);
    list.pointers_.push_back(text.c_str());
    return std::nullopt;
}

std::string version_base(std::string_view version) {
    size_t n = 0;
    while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
    while (n > 0 && version[n - 1] == '.') --n;
    return std::string(version.substr(0, n));
}

}  // namespace sornak_bind
