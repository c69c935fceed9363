/*
 * Cleans a transcript by a chain of pattern replacements, each working on the output of the one
 * before. The settings are first reduced from JSON to usable entries; then fillers go, word
 * replacements apply, and spacing comes last so that gaps left by the earlier steps close up. A
 * step whose pattern fails hands its input on unchanged, so a failure costs that step and not the
 * transcript.
 */
#include "text/clean_text.h"

#include "text/pattern.h"

namespace quorvel {
namespace {

// Every match of `pattern` in `text` replaced; the text unchanged when the pattern does not
// compile or cannot be matched.
std::string replace_literal(const std::string & text, const std::string & pattern, std::string_view replacement) {
    const auto compiled = compile_pattern(pattern);
    if (!compiled) return text;
    auto replaced = compiled->replace_all(text, replacement);
    return replaced ? std::move(*replaced) : text;
}

std::string strip_fillers(const std::string & text, const std::vector<std::string> & words) {
    if (words.empty()) return text;
    std::string alternatives;
    for (const auto & word : words) {
        if (!alternatives.empty()) alternatives += '|';
        alternatives += escape_literal(word);
    }
    const std::string pattern = std::string(kWordBoundary) + "(?:" + alternatives + ")" + std::string(kWordBoundary) +
                                "[,.]?" + std::string(kWhiteSpace) + "*";
    return replace_literal(text, pattern, "");
}

std::string apply_replacements(std::string text, const CleanupSettings & settings) {
    // Entries build on each other: a → b followed by b → c turns "a" into "c", so their order
    // matters.
    for (const auto & [key, value] : settings.replacements) {
        text =
            replace_literal(text, std::string(kWordBoundary) + escape_literal(key) + std::string(kWordBoundary), value);
    }
    return text;
}

std::string normalise_spacing(const std::string & text) {
    // For example "Hello  , world " becomes "Hello , world ", then "Hello, world ", then "Hello,
    // world".
    std::string out = replace_literal(text, std::string(kWhiteSpace) + "+", " ");
    if (const auto before_mark = compile_pattern(std::string(kWhiteSpace) + "+([,.!?])")) {
        if (auto replaced = before_mark->replace_all_with_group(out, 1)) out = std::move(*replaced);
    }
    return replace_literal(out, "^" + std::string(kWhiteSpace) + "+|" + std::string(kWhiteSpace) + "+\\z", "");
}

}  // namespace

CleanupSettings cleanup_settings(const Json & config) {
    CleanupSettings settings;
    if (!config.is_object()) return settings;

    const auto strip = config.find("strip_fillers");
    settings.strip_fillers = strip != config.end() && strip->is_boolean() && strip->get<bool>();

    const auto fillers = config.find("filler_words");
    if (fillers != config.end() && fillers->is_array()) {
        for (const auto & item : *fillers) {
            // An empty word would match at a bare word boundary and swallow the white space after
            // it, joining "a b" into "ab".
            if (item.is_string() && !item.get_ref<const std::string &>().empty())
                settings.filler_words.push_back(item.get<std::string>());
        }
    }

    const auto replacements = config.find("replacements");
    if (replacements != config.end() && replacements->is_object()) {
        for (const auto & [key, value] : replacements->items()) {
            if (!key.empty() && value.is_string()) settings.replacements.emplace_back(key, value.get<std::string>());
        }
    }
    return settings;
}

std::string clean_text(std::string_view text, const CleanupSettings & settings) {
    std::string out(text);
    if (settings.strip_fillers) out = strip_fillers(out, settings.filler_words);
    out = apply_replacements(std::move(out), settings);
    out = normalise_spacing(out);
    // Bytes of a multi-byte UTF-8 character lie outside a to z, so a leading "é" stays as it is.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::string clean_text(std::string_view text, const Json & config) {
    return clean_text(text, cleanup_settings(config));
}

}  // namespace quorvel
