// Case-insensitive Unicode patterns for the text clean-up, over PCRE2.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace quorvel {

// Pattern pieces with Unicode meaning, to be used in place of `\b` and `\s`: word characters are
// the letters, marks, decimal digits and connector punctuation of every script, white space is
// the Unicode White_Space property.
inline constexpr std::string_view kWordBoundary =
    R"((?:(?<=[\p{L}\p{M}\p{Nd}\p{Pc}])(?![\p{L}\p{M}\p{Nd}\p{Pc}])|(?<![\p{L}\p{M}\p{Nd}\p{Pc}])(?=[\p{L}\p{M}\p{Nd}\p{Pc}])))";
inline constexpr std::string_view kWhiteSpace = R"(\p{White_Space})";

class Pattern {
  public:
    // Every non-overlapping match, left to right, replaced by `replacement` as written.
    // Returns nothing when matching fails (for example on a match limit).
    std::optional<std::string> replace_all(std::string_view text, std::string_view replacement) const;
    // The same, each match replaced by what its capture group `group` matched.
    std::optional<std::string> replace_all_with_group(std::string_view text, int group) const;

  private:
    struct Free {
        void operator()(pcre2_real_code_8 * code) const;
    };
    explicit Pattern(pcre2_real_code_8 * code) : code_(code) {}
    friend std::optional<Pattern> compile_pattern(std::string_view pattern);
    template <class Emit>
    std::optional<std::string> substitute(std::string_view text, Emit emit) const;

    std::unique_ptr<pcre2_real_code_8, Free> code_;
};

// Compiles a case-insensitive (Unicode simple case folding) UTF-8 pattern; nothing when it does
// not compile, for example when it exceeds the engine's size limit. Subjects that are not valid
// UTF-8 are matched where they are valid.
std::optional<Pattern> compile_pattern(std::string_view pattern);

// `text` as a pattern that matches each of its characters literally.
std::string escape_literal(std::string_view text);

}  // namespace quorvel
