#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/pattern.h"

#include <pcre2.h>

namespace quorvel {
namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data * data) const { pcre2_match_data_free(data); }
};

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void Pattern::Free::operator()(pcre2_code * code) const { pcre2_code_free(code); }

std::optional<Pattern> compile_pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const auto options = PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF;
    // A zero-length pattern may come with a null pointer, which the engine refuses.
    const auto * data = reinterpret_cast<PCRE2_SPTR>(pattern.empty() ? "" : pattern.data());
    pcre2_code * code = pcre2_compile(data, pattern.size(), options, &error, &offset, nullptr);
    if (code == nullptr) return std::nullopt;
    return Pattern(code);
}

template <class Emit>
std::optional<std::string> Pattern::substitute(std::string_view text, Emit emit) const {
    std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!match) return std::nullopt;
    const auto * subject = reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data());
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // text before this is in `out`
    size_t from = 0;    // where the next search starts
    while (from <= text.size()) {
        const int rc = pcre2_match(code_.get(), subject, text.size(), from, 0, match.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return std::nullopt;
        const PCRE2_SIZE * ovector = pcre2_get_ovector_pointer(match.get());
        const size_t start = ovector[0];
        const size_t end = ovector[1];
        if (start < copied || end < start) return std::nullopt;  // only a \K could do this
        out.append(text.substr(copied, start - copied));
        emit(out, text, ovector, rc);
        copied = end;
        from = end;
        if (start == end) {
            // An empty match: keep the next character and search after it, so the loop advances.
            if (end == text.size()) break;
            size_t next = end + 1;
            while (next < text.size() && is_utf8_continuation(text[next])) ++next;
            out.append(text.substr(end, next - end));
            copied = from = next;
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::optional<std::string> Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    return substitute(
        text, [replacement](std::string & out, std::string_view, const PCRE2_SIZE *, int) { out.append(replacement); });
}

std::optional<std::string> Pattern::replace_all_with_group(std::string_view text, int group) const {
    return substitute(text, [group](std::string & out, std::string_view subject, const PCRE2_SIZE * ovector, int rc) {
        if (group >= rc) return;  // the group took no part in the match
        const PCRE2_SIZE start = ovector[2 * group];
        const PCRE2_SIZE end = ovector[2 * group + 1];
        if (start != PCRE2_UNSET && end >= start) out.append(subject.substr(start, end - start));
    });
}

std::string escape_literal(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || is_ascii_alnum(c)) {
            out += ch;  // letters, digits and every non-ASCII character stand for themselves
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x{";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            out += '}';
        } else {
            out += '\\';  // a backslash before ASCII punctuation or space makes it literal
            out += ch;
        }
    }
    return out;
}

}  // namespace quorvel
