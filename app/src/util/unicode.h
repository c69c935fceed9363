// UTF-8 helpers shared by the settings, history and statistics code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

bool is_valid_utf8(std::string_view text);

// Decodes the code point at `pos` and advances `pos` past it. An invalid or truncated sequence
// yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view text, size_t & pos);

void append_utf8(std::string & out, char32_t cp);

// `text` with every invalid sequence replaced by U+FFFD, so that it can go into JSON.
std::string lossy_utf8(std::string_view text);

// Unicode White_Space: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// `text` without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between the occurrences of `separator`, each without leading and trailing
// White_Space; empty pieces are dropped.
std::vector<std::string> split_trimmed(std::string_view text, std::string_view separator);

// The full Unicode lower-case mapping applied to each character (İ becomes i and a combining
// dot above; other characters map one to one).
std::string to_lower(std::string_view text);

// The text between double quotes, with quotes, backslashes and control characters escaped
// (for messages that show a value the user gave).
std::string quote_for_message(std::string_view text);

}  // namespace quorvel
