/*
 * Orders version texts. parse turns a text into exactly four numbers and a list of pre-release
 * identifiers, and compare_versions weighs the numbers first and the identifiers only when the
 * numbers tie. A text that does not parse leaves the comparison empty, which is_newer_version
 * treats as not newer.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {
namespace {

struct Version {
    std::vector<uint64_t> numbers;
    // These are views into the text given to parse, which must outlive the Version.
    std::vector<std::string_view> pre;  // dot-separated identifiers; empty for a release
};

std::optional<uint64_t> number(std::string_view text) {
    uint64_t value = 0;
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<Version> parse(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // Build metadata is cut before the dash is sought, so the dash in "1.0+a-b" does not start a
    // pre-release.
    text = text.substr(0, text.find('+'));
    Version v;
    const size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        text = text.substr(0, dash);
        for (const auto id : v.pre)
            if (id.empty()) return std::nullopt;
    }
    for (const auto part : split(text, '.')) {
        const auto n = number(part);
        if (!n) return std::nullopt;
        v.numbers.push_back(*n);
    }
    // Tested before the resize, which would otherwise silently drop a fifth number.
    if (v.numbers.size() > 4) return std::nullopt;
    v.numbers.resize(4, 0);  // "1.2" is "1.2.0"
    return v;
}

int sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Numeric identifiers compare as numbers and come before alphanumeric ones.
int compare_identifier(std::string_view a, std::string_view b) {
    const auto na = number(a), nb = number(b);
    if (na && nb) return sign(*na, *nb);
    // At most one side is a number here; if one is, it sorts first, so "1" comes before "beta".
    if (na != nb) return na ? -1 : 1;
    return sign(a, b);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse(a), vb = parse(b);
    if (!va || !vb) return std::nullopt;
    // The vectors are equally long and compare from the left: 1.10.0 is newer than 1.9.3 because
    // 10 exceeds 9.
    if (const int c = sign(va->numbers, vb->numbers)) return c;
    // A release is newer than any of its pre-releases.
    if (va->pre.empty() || vb->pre.empty()) return sign(va->pre.empty(), vb->pre.empty());
    for (size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
        if (const int c = compare_identifier(va->pre[i], vb->pre[i])) return c;
    // The shared identifiers are equal, so the longer list is newer: "beta" comes before "beta.2".
    return sign(va->pre.size(), vb->pre.size());
}

bool is_newer_version(std::string_view offered, std::string_view current) {
    const auto c = compare_versions(offered, current);
    return c && *c > 0;
}

}  // namespace quorvel
