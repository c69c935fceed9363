// Patterns: literal escaping and compile failures.
#include "text/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(PatternTest, EscapedTextMatchesOnlyItself) {
    std::string every_ascii;
    for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
    const std::vector<std::string> words = {every_ascii, R"(\Q\E)", "a\\E.*", "$1 (?i) [x]", "é+", "x{2}"};
    for (const auto & word : words) {
        SCOPED_TRACE(word);
        const auto pattern = compile_pattern(escape_literal(word));
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->replace_all("<" + word + ">", "#"), "<#>");
        if (word.size() > 1) {
            EXPECT_EQ(pattern->replace_all(word.substr(1), "#"), word.substr(1));
        }
    }
}

TEST(PatternTest, MatchingIsLeftmostFirstAlternativeAndCaseless) {
    const auto pattern = compile_pattern("um|umm|ab");
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->replace_all("UMM abab", "-"), "-M --");
    const auto group = compile_pattern("x(y)?");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->replace_all_with_group("xy x", 1), "y ");  // an unset group gives nothing
    // An empty match steps over one whole character, never into the middle of one.
    const auto empty = compile_pattern("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->replace_all("aé", "-"), "-a-é-");
}

TEST(PatternTest, BrokenPatternDoesNotCompile) {
    EXPECT_FALSE(compile_pattern("(unclosed"));
    EXPECT_FALSE(compile_pattern("\xff"));  // not UTF-8
    EXPECT_TRUE(compile_pattern(""));
}

}  // namespace
}  // namespace quorvel
