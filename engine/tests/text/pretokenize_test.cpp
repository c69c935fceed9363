#include "text/pretokenize.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/unicode.h"

namespace sornak::unicode {
namespace {

using Splitter = std::vector<std::string> (*)(const std::string &);

struct Named {
    const char * name;
    Splitter split;
    bool byte_level;
};
const std::vector<Named> kSplitters = {{"qwen2", split_qwen2, true},
                                       {"granite", split_granite, true},
                                       {"tekken", split_tekken, true},
                                       {"gpt2", split_gpt2, true},
                                       {"raw", split_raw, false}};

// Plain UTF-8 -> byte-level alphabet, from the alphabet's definition.
std::string to_byte_level(const std::string & plain) {
    std::string out;
    for (unsigned char b : plain) {
        const bool same = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
        uint32_t cp = b;
        if (!same) {
            cp = 0x100;
            for (int k = 0; k < b; ++k) cp += !((k >= 33 && k <= 126) || (k >= 161 && k <= 172) || k >= 174);
        }
        out += codepoint_to_utf8(cp);
    }
    return out;
}

std::string show(const std::vector<std::string> & words) {
    std::string s;
    for (const auto & w : words) s += "[" + w + "]";
    return s;
}

TEST(SplitTest, Cases) {
    struct Case {
        const char * splitter;
        std::string text;
        std::vector<std::string> words;  // plain UTF-8
    };
    const std::vector<Case> cases = {
        // Contractions: case-sensitive for gpt2, folded for qwen2.
        {"gpt2", "Hello world", {"Hello", " world"}},
        {"gpt2", "I'm", {"I", "'m"}},
        {"gpt2", "I'M", {"I", "'", "M"}},
        {"qwen2", "I'M", {"I", "'M"}},
        {"qwen2", "we'RE'll", {"we", "'RE", "'ll"}},
        {"gpt2", "we're", {"we", "'re"}},
        {"gpt2", "'r", {"'", "r"}},
        // Numbers: qwen2 and tekken one digit each, granite in threes, gpt2 a whole run.
        {"qwen2", "12345", {"1", "2", "3", "4", "5"}},
        {"granite", "12345", {"123", "45"}},
        {"tekken", "123", {"1", "2", "3"}},
        {"gpt2", "12345 67", {"12345", " 67"}},
        // A punctuation run takes the following newlines (qwen2), not (granite), plus "/" (tekken).
        {"qwen2", "?!\n\nx", {"?!\n\n", "x"}},
        {"granite", "?!\n\nx", {"?!", "\n\n", "x"}},
        {"tekken", "?!\n/x", {"?!\n/", "x"}},
        {"qwen2", " ?!", {" ?!"}},
        {"gpt2", " ?!\n", {" ?!", "\n"}},
        // Three spaces before a word: two spaces, then the third leads the word.
        {"qwen2", "   ab", {"  ", " ab"}},
        {"granite", "   ab", {"  ", " ab"}},
        {"tekken", "   ab", {"  ", " ab"}},
        {"gpt2", "   ab", {"  ", " ab"}},
        {"raw", "   ab", {"  ", " ab"}},
        // A space run holding newlines ends after the last newline (not for gpt2).
        {"qwen2", "a\n\n b", {"a", "\n\n", " b"}},
        {"qwen2", "a \n \n  b", {"a", " \n \n", " ", " b"}},
        {"gpt2", "a\n\n b", {"a", "\n\n", " b"}},
        {"gpt2", "a\n \n  b", {"a", "\n \n ", " b"}},
        // A trailing space is a word of its own; a trailing run is one word.
        {"qwen2", "ab ", {"ab", " "}},
        {"granite", "ab ", {"ab", " "}},
        {"tekken", "ab ", {"ab", " "}},
        {"gpt2", "ab ", {"ab", " "}},
        {"raw", "ab ", {"ab", " "}},
        {"gpt2", "ab   ", {"ab", "   "}},
        // Leads: any non-newline, non-number character may lead letters in qwen2.
        {"qwen2", "(ab", {"(ab"}},
        {"qwen2", "\nab", {"\n", "ab"}},
        {"qwen2", "1ab", {"1", "ab"}},
        {"gpt2", "(ab", {"(", "ab"}},
        // Tekken case structure: only ASCII case counts.
        {"tekken", "HELLOworld", {"HELLOworld"}},
        {"tekken", "HelloWorld", {"Hello", "World"}},
        {"tekken", "HELLO", {"HELLO"}},
        {"tekken", " HelloWorld", {" Hello", "World"}},
        {"tekken", "ÄÖÜ", {"ÄÖÜ"}},
        {"tekken", "ABé", {"ABé"}},
        // Other scripts, marks, emoji.
        {"qwen2", "日本語 テスト", {"日本語", " テスト"}},
        {"gpt2", "x\xCC\x83y", {"x", "\xCC\x83", "y"}},  // combining tilde is not a letter
        {"qwen2", "ok 😀👍!", {"ok", " 😀👍!"}},
        {"raw", "ok 😀👍!", {"ok", " 😀👍!"}},
        {"qwen2", "", {}},
        {"raw", "", {}},
    };
    for (const auto & c : cases) {
        const Named * s = nullptr;
        for (const auto & n : kSplitters)
            if (std::string(n.name) == c.splitter) s = &n;
        ASSERT_NE(s, nullptr);
        std::vector<std::string> want;
        for (const auto & w : c.words) want.push_back(s->byte_level ? to_byte_level(w) : w);
        EXPECT_EQ(show(s->split(c.text)), show(want)) << c.splitter << " on \"" << c.text << "\"";
    }
}

// Every splitter's words are non-empty and join back to the text, over texts that mix every rule.
TEST(SplitTest, WordsJoinBackToTheText) {
    const std::vector<std::string> alphabet = {
        "a",
        "Z",
        "é",
        "É",
        "ß",
        "日",
        "1",
        "٣",
        "Ⅻ",
        " ",
        " ",
        "  ",
        "\n",
        "\r",
        "\t",
        "'",
        "s",
        "re",
        "LL",
        "?",
        "!",
        "/",
        ".",
        "-",
        "😀",
        "\xCC\x83",
        "\xE2\x80\x8B",
        "\xC2\xA0",
        "\xE3\x80\x80",
        "\xEF\xBF\xBF",
        "\xF3\xA0\x80\x81",
        std::string(1, '\0'),
        "\xC2\x85",
    };
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int len = static_cast<int>(next() % 24);
        for (int k = 0; k < len; ++k) text += alphabet[next() % alphabet.size()];
        for (const auto & s : kSplitters) {
            const auto words = s.split(text);
            std::string joined;
            for (const auto & w : words) {
                EXPECT_FALSE(w.empty()) << s.name;
                joined += w;
            }
            EXPECT_EQ(joined, s.byte_level ? to_byte_level(text) : text) << s.name << " " << show(words);
        }
    }
}

TEST(SplitTest, MalformedTextThrows) {
    for (const auto & s : kSplitters) {
        try {
            s.split("ab\xC3\x41");
            ADD_FAILURE() << s.name;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "sornak::unicode: malformed UTF-8 (2-byte)") << s.name;
        }
        // Decodes to a code point past U+10FFFF, which cannot be written back.
        try {
            s.split("a \xF5\x80\x80\x80");
            ADD_FAILURE() << s.name;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "sornak::unicode: codepoint out of range") << s.name;
        }
    }
}

TEST(SplitTest, Gpt2CoreGivesWordEnds) {
    EXPECT_EQ(split_gpt2_core({'I', '\'', 'm', ' ', 'o', 'k'}), (std::vector<size_t>{1, 3, 6}));
    EXPECT_TRUE(split_gpt2_core({}).empty());
}

}  // namespace
}  // namespace sornak::unicode
