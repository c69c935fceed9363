/*
 * Cuts text into words by walking its code points from the left. At each position a walker tries
 * its rules in a fixed order and takes the first that matches; the rule gives the end offset of
 * the word, with 0 standing for no match. That end is stored and becomes the next start, so words
 * follow each other without gaps, and a code point no rule wants becomes a word by itself. The
 * split functions decode the UTF-8, hand the code points to a walker and let write_words turn the
 * offsets into strings.
 */
#include "text/pretokenize.h"

#include "text/unicode.h"

namespace sornak::unicode {
namespace {

constexpr uint32_t kApostrophe = 0x27;
constexpr uint32_t kSpace = 0x20;

bool is_newline(uint32_t cp) { return cp == 0x0A || cp == 0x0D; }

uint32_t fold_ascii(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp; }

// The code points of a text with their classes; every rule reads both.
struct Text {
    // Classes are looked up once per code point, because the rules look ahead and test the same
    // positions again.
    explicit Text(const std::vector<uint32_t> & c) : cps(c), n(c.size()) {
        flags.reserve(n);
        for (uint32_t cp : cps) flags.push_back(codepoint_flags(cp));
    }
    // A reference, not a copy: the vector must outlive the Text.
    const std::vector<uint32_t> & cps;
    const size_t n;
    std::vector<CodepointFlags> flags;

    // None of the class tests checks its index; the caller keeps i below n.
    bool letter(size_t i) const { return flags[i].is_letter(); }
    bool number(size_t i) const { return flags[i].is_number(); }
    bool space(size_t i) const { return flags[i].is_whitespace(); }
    bool letter_number_space(size_t i) const { return letter(i) || number(i) || space(i); }
    bool punct_like(size_t i) const { return flags[i].is_punctuation_like(); }
    bool mark(size_t i) const { return flags[i].has(CodepointFlags::mark); }

    // End of the run from i of characters satisfying pred.
    template <class Pred>
    size_t run(size_t i, Pred pred) const {
        while (i < n && pred(i)) ++i;
        // Equals the starting i when the first character fails or i is already n, so callers may
        // start a run just past the last character.
        return i;
    }
};

// "'s", "'t", "'m", "'d", "'re", "'ve", "'ll" at i; the end, or 0 when none matches.
size_t contraction(const Text & t, size_t i, bool fold) {
    if (t.cps[i] != kApostrophe || i + 1 >= t.n) return 0;
    const auto at = [&](size_t k) { return fold ? fold_ascii(t.cps[k]) : t.cps[k]; };
    const uint32_t a = at(i + 1);
    // What follows the letter is not looked at: "'tis" gives "'t" here and leaves "is" for the
    // next word.
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (i + 2 >= t.n) return 0;
    const uint32_t b = at(i + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    return 0;
}

// A run of whitespace at i. With `newlines`, a run holding a newline ends after its last one.
// Otherwise a run reaching the end is one word, and a longer run leaves its last space to lead
// the next word.
size_t whitespace_run(const Text & t, size_t i, bool newlines) {
    // Callers have checked that i is whitespace, so j is at least i + 1.
    const size_t j = t.run(i, [&](size_t k) { return t.space(k); });
    if (newlines) {
        // Searches back from the end of the run for its last newline. For space, line feed, space,
        // space, "x" the word ends at 2; the next call finds two spaces without a newline, returns
        // 3, and the last space goes with "x".
        for (size_t k = j; k > i; --k)
            if (is_newline(t.cps[k - 1])) return k;
    }
    if (j == t.n) return j;
    // Three spaces before a word: i = 0, j = 3, so the end is 2 and the third space stays. A
    // single whitespace character is taken whole, since the end must lie beyond i.
    return j - i >= 2 ? j - 1 : i + 1;
}

// The qwen2 rules; granite changes the number and punctuation rules.
std::vector<size_t> qwen2_ends(const std::vector<uint32_t> & cps, bool granite) {
    const Text t(cps);
    std::vector<size_t> ends;
    for (size_t i = 0; i < t.n;) {
        // Has to precede the letter rule, which would accept the apostrophe as a leading
        // character: "'store" gives "'s" and "tore", not one word.
        size_t e = contraction(t, i, /*fold=*/true);
        // One character that is neither newline nor number may lead a run of letters, so "(foo"
        // and " foo" are single words. A lone letter before a non-letter also ends here, as the
        // run from i + 1 is then empty.
        if (!e && !is_newline(t.cps[i]) && !t.number(i)) {
            if (i + 1 < t.n) {
                if (t.letter(i) || t.letter(i + 1)) e = t.run(i + 1, [&](size_t k) { return t.letter(k); });
            } else if (t.letter(i)) {
                e = i + 1;
            }
        }
        if (!e && t.number(i)) {
            // "12345" gives five words under qwen2, but "123" and "45" under granite, which takes
            // up to three numbers at a time.
            e = i + 1;
            if (granite)
                while (e < t.n && e < i + 3 && t.number(e)) ++e;
        }
        if (!e) {
            const bool lead = t.cps[i] == kSpace;
            // The character that decides is the one after a leading space. A space at the very end
            // has nothing after it, and the condition below admits it separately.
            const size_t probe = lead && i + 1 < t.n ? i + 1 : i;
            const bool classed = t.flags[i].has(
                CodepointFlags::undefined | CodepointFlags::letter | CodepointFlags::separator | CodepointFlags::mark |
                CodepointFlags::punctuation | CodepointFlags::symbol | CodepointFlags::control);
            if (classed && ((lead && i + 1 == t.n) || !t.letter_number_space(probe))) {
                e = t.run(lead ? i + 1 : i, [&](size_t k) { return t.punct_like(k); });
                // Newlines directly after the punctuation join its word under qwen2, so "?" and
                // two line feeds are one word; granite does not add them here.
                if (!granite) e = t.run(e, [&](size_t k) { return is_newline(t.cps[k]); });
            }
        }
        // Comes after the letter and punctuation rules, so that a space they can use as a leading
        // character is not taken as whitespace first.
        if (!e && t.space(i)) e = whitespace_run(t, i, /*newlines=*/true);
        if (!e) e = i + 1;
        ends.push_back(e);
        i = e;
    }
    return ends;
}

bool is_ascii_lower(uint32_t cp) { return cp >= 'a' && cp <= 'z'; }
bool is_ascii_upper(uint32_t cp) { return cp >= 'A' && cp <= 'Z'; }

// Splits words where the case changes: "HelloWorld" gives "Hello" and "World", while "HTTPServer"
// stays whole because its capitals form one upper-like run before the lower-case letters.
std::vector<size_t> tekken_ends(const std::vector<uint32_t> & cps) {
    const Text t(cps);
    // Only ASCII case counts: any other letter (or a mark) is both upper- and lower-like.
    const auto upper_like = [&](size_t k) { return t.mark(k) || (t.letter(k) && !is_ascii_lower(t.cps[k])); };
    const auto lower_like = [&](size_t k) { return t.mark(k) || (t.letter(k) && !is_ascii_upper(t.cps[k])); };
    // Upper-like run, then at least one lower-like character: the end, or 0.
    const auto pattern_a = [&](size_t s) -> size_t {
        const size_t u = t.run(s, upper_like);
        if (u < t.n && lower_like(u)) return t.run(u + 1, lower_like);
        // The run may have swallowed characters that are both upper- and lower-like, so it is
        // shortened until its last one is lower-like. For "éA" the run ends at 2, "A" fails, "é"
        // passes, and the end is 1.
        for (size_t k = u; k > s; --k)
            if (lower_like(k - 1)) return k;
        return 0;
    };
    // At least one upper-like character, then any lower-like run: the end, or 0.
    const auto pattern_b = [&](size_t s) -> size_t {
        const size_t u = t.run(s, upper_like);
        return u == s ? 0 : t.run(u, lower_like);
    };

    std::vector<size_t> ends;
    for (size_t i = 0; i < t.n;) {
        // The optional leading character; both patterns return 0 when started at n, so i + 1 needs
        // no bounds check.
        const bool lead = !is_newline(t.cps[i]) && !t.letter(i) && !t.number(i);
        size_t e = lead ? pattern_a(i + 1) : 0;
        if (!e) e = pattern_a(i);
        // Pattern b is tried only after both forms of pattern a, as it accepts more: on "éA" it
        // would take both letters, where pattern a stops after the first. " ABC" has no lower-like
        // character and is matched here.
        if (!e && lead) e = pattern_b(i + 1);
        if (!e) e = pattern_b(i);
        if (!e && t.number(i)) e = i + 1;
        if (!e) {
            const size_t s = t.cps[i] == kSpace && i + 1 < t.n && !t.letter_number_space(i + 1) ? i + 1 : i;
            if (!t.letter_number_space(s)) {
                e = t.run(s, [&](size_t k) { return !t.letter_number_space(k); });
                // The slash matters after a newline, since the run above has already taken slashes
                // next to the punctuation: "?", line feed, "/" is one word.
                e = t.run(e, [&](size_t k) { return is_newline(t.cps[k]) || t.cps[k] == '/'; });
            }
        }
        if (!e && t.space(i)) e = whitespace_run(t, i, /*newlines=*/true);
        if (!e) e = i + 1;
        ends.push_back(e);
        i = e;
    }
    return ends;
}

// Writes the words; byte-level words have every UTF-8 byte replaced by its alphabet character.
std::vector<std::string> write_words(const std::vector<uint32_t> & cps, const std::vector<size_t> & ends,
                                     bool byte_level) {
    std::vector<std::string> words;
    words.reserve(ends.size());
    // Ends must be in rising order: each word begins where the previous one ended.
    size_t start = 0;
    for (size_t end : ends) {
        std::string word;
        word.reserve(2 * (end - start));
        for (size_t k = start; k < end; ++k) {
            const std::string utf8 = codepoint_to_utf8(cps[k]);
            if (!byte_level) {
                word += utf8;
                continue;
            }
            // The mapping is per byte, not per code point: "é" is two bytes in UTF-8 and becomes
            // two alphabet characters.
            for (char c : utf8) word += byte_to_utf8(static_cast<uint8_t>(c));
        }
        words.push_back(std::move(word));
        start = end;
    }
    return words;
}

}  // namespace

std::vector<size_t> split_gpt2_core(const std::vector<uint32_t> & cps) {
    const Text t(cps);
    std::vector<size_t> ends;
    for (size_t i = 0; i < t.n;) {
        // Case counts here, so "'S" is not a contraction.
        size_t e = contraction(t, i, /*fold=*/false);
        if (!e) {
            // Only a space may lead a word, and the whole run of one class follows it: " 2024" is
            // one word. For a space at the end, a equals n and no class is read.
            const size_t a = t.cps[i] == kSpace ? i + 1 : i;
            if (a < t.n) {
                if (t.letter(a))
                    e = t.run(a, [&](size_t k) { return t.letter(k); });
                else if (t.number(a))
                    e = t.run(a, [&](size_t k) { return t.number(k); });
                else if (t.punct_like(a))
                    e = t.run(a, [&](size_t k) { return t.punct_like(k); });
            }
        }
        if (!e && t.space(i)) e = whitespace_run(t, i, /*newlines=*/false);
        if (!e) e = i + 1;
        ends.push_back(e);
        i = e;
    }
    return ends;
}

std::vector<std::string> split_qwen2(const std::string & text) {
    // Offsets count code points, not bytes, so the words are written from cps and not cut out of
    // text.
    const auto cps = utf8_to_codepoints(text);
    return write_words(cps, qwen2_ends(cps, /*granite=*/false), true);
}

std::vector<std::string> split_granite(const std::string & text) {
    const auto cps = utf8_to_codepoints(text);
    return write_words(cps, qwen2_ends(cps, /*granite=*/true), true);
}

std::vector<std::string> split_tekken(const std::string & text) {
    const auto cps = utf8_to_codepoints(text);
    return write_words(cps, tekken_ends(cps), true);
}

std::vector<std::string> split_gpt2(const std::string & text) {
    const auto cps = utf8_to_codepoints(text);
    return write_words(cps, split_gpt2_core(cps), true);
}

std::vector<std::string> split_raw(const std::string & text) {
    const auto cps = utf8_to_codepoints(text);
    return write_words(cps, split_gpt2_core(cps), false);
}

}  // namespace sornak::unicode
