// The transcript clean-up: fillers, replacements, spacing and the first capital.
#include "text/clean_text.h"

#include <gtest/gtest.h>

#include <string>

#include "text/pattern.h"

namespace quorvel {
namespace {

using Json = nlohmann::ordered_json;

// The clean-up's part of the application's default settings.
Json default_settings() {
    return Json::parse(R"({
        "replacements": {"git hub": "GitHub", "py torch": "PyTorch"},
        "strip_fillers": true,
        "filler_words": ["um", "umm", "uh", "uhh", "erm"]
    })");
}

struct CleanCase {
    std::string input;
    std::string expected;
};

void expect_cleaned(const Json & settings, const std::vector<CleanCase> & cases) {
    for (const auto & c : cases) EXPECT_EQ(clean_text(c.input, settings), c.expected) << "input: " << c.input;
}

TEST(CleanTextTest, DefaultSettings) {
    expect_cleaned(default_settings(),
                   {
                       {"Um, I think, uh, we should go.", "I think, we should go."},
                       {"i pushed it to git hub.", "I pushed it to GitHub."},
                       {"GIT HUB and Py Torch", "GitHub and PyTorch"},
                       {"git  hub", "Git hub"},  // spacing is normalised only after the replacements
                       {"umm okay", "Okay"},
                       {"umbrella and hum", "Umbrella and hum"},
                       {"so um what", "So what"},  // white space before a filler stays
                       {"hello  world .", "Hello world."},
                       {"hello , world ! really ? yes", "Hello, world! really? yes"},
                       {"  line\nbreak\ttab\r\n", "Line break tab"},
                       {"hello\u00a0\u3000world\u2003!", "Hello world!"},  // Unicode white space
                       {"Um. Uhh, erm", ""},                               // only fillers
                       {"um", ""},
                       {"1st place", "1st place"},
                       {"élan vital", "élan vital"},  // only ASCII letters are capitalised
                       {"über alles", "über alles"},
                   });
}

TEST(CleanTextTest, UnicodeWordsAndCase) {
    Json settings = {{"strip_fillers", true},
                     {"filler_words", {"эм", "えーと"}},
                     {"replacements",
                      {{"élan", "verve"},
                       {"straße", "road"},
                       {"λόγος", "word"},
                       {"का", "की"},
                       {"今日", "today"},
                       {"cafe", "coffee"}}}};
    expect_cleaned(settings, {
                                 {"ÉLAN vital", "Verve vital"},  // accented capital folds to its small letter
                                 {"STRAẞE und STRASSE", "Road und STRASSE"},  // simple folding: ẞ is ß, SS is not
                                 {"ΛΌΓΟΣ and λόγος", "Word and word"},        // final sigma folds with Σ
                                 {"эм, привет эмоция", "привет эмоция"},      // Cyrillic filler, whole words only
                                 {"राम का घर, काम", "राम की घर, काम"},  // a spacing vowel sign is part of the word
                                 {"今日は晴れ", "今日は晴れ"},          // no word boundary inside unspaced text
                                 {"今日 晴れ", "Today 晴れ"},
                                 {"えーと 今日", "Today"},
                                 {"cafe\u0301 or cafe", "Cafe\u0301 or coffee"},  // a combining mark continues the word
                             });
}

TEST(CleanTextTest, ReplacementsAreLiteralAndChained) {
    Json settings = {{"replacements",
                      {{"price", "$1 \\0"},
                       {"a.c", "dot"},
                       {"(x|y)", "group"},
                       {"c++", "cpp"},
                       {"first step", "second step"},
                       {"second step", "done"}}}};
    expect_cleaned(settings, {
                                 {"the price", "The $1 \\0"},  // group references in a value are text
                                 {"abc a.c", "Abc dot"},       // the key's syntax characters are literal
                                 {"(x|y) y(x|y)z x", "(x|y) ygroupz x"},
                                 {"c++ is fun", "C++ is fun"},  // no boundary after "+" before a space
                                 {"use c++x", "Use cppx"},
                                 {"the first step", "The done"},  // a later entry sees what an earlier one made
                             });
}

TEST(CleanTextTest, SettingsThatDoNotApply) {
    struct Case {
        std::string name;
        Json settings;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"strip_fillers as text", {{"strip_fillers", "true"}, {"filler_words", {"um"}}}, "um hello", "Um hello"},
        {"strip_fillers false", {{"strip_fillers", false}, {"filler_words", {"um"}}}, "um hello", "Um hello"},
        {"no usable filler", {{"strip_fillers", true}, {"filler_words", {1, "", nullptr}}}, "um hello", "Um hello"},
        {"fillers not a list", {{"strip_fillers", true}, {"filler_words", "um"}}, "um hello", "Um hello"},
        {"fillers escaped", {{"strip_fillers", true}, {"filler_words", {"u.h"}}}, "uxh u.h ok", "Uxh ok"},
        {"replacements not an object", {{"replacements", {"git hub", "GitHub"}}}, "git hub", "Git hub"},
        {"unusable entries", {{"replacements", {{"", "x"}, {"a", 1}, {"b", "B"}}}}, "a b", "A B"},
        {"settings not an object", Json::array(), " x ", "X"},
    };
    for (const auto & c : cases) EXPECT_EQ(clean_text(c.input, c.settings), c.expected) << c.name;
}

TEST(CleanTextTest, FillerListTooLargeToCompileIsSkipped) {
    Json fillers = Json::array();
    for (int i = 0; i < 40000; ++i) fillers.push_back("filler" + std::to_string(i));
    fillers.push_back("um");
    std::string alternatives;
    for (const auto & f : fillers) alternatives += f.get<std::string>() + "|";
    ASSERT_FALSE(compile_pattern(alternatives)) << "the list must exceed the pattern size limit";

    const Json settings = {
        {"strip_fillers", true}, {"filler_words", fillers}, {"replacements", {{"git hub", "GitHub"}}}};
    EXPECT_EQ(clean_text("um git hub", settings), "Um GitHub");
}

TEST(CleanTextTest, InvalidUtf8IsKeptAndTheRestCleaned) {
    EXPECT_EQ(clean_text("\xff um  git hub \xc3", default_settings()), "\xff GitHub \xc3");
}

}  // namespace
}  // namespace quorvel
