// Pre-tokenizers: cut text into words before byte-pair merging. Each follows one word-splitting
// convention; the words, joined, give back the text. All but split_raw write the words in the
// byte-level alphabet. Malformed UTF-8, or a code point above U+10FFFF, throws the errors of
// unicode.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sornak::unicode {

std::vector<std::string> split_qwen2(const std::string & text);
std::vector<std::string> split_granite(const std::string & text);
std::vector<std::string> split_tekken(const std::string & text);
std::vector<std::string> split_gpt2(const std::string & text);
std::vector<std::string> split_raw(const std::string & text);  // the gpt2 rules, plain UTF-8 words

// The gpt2 rules on code points: the end offset of every word.
std::vector<size_t> split_gpt2_core(const std::vector<uint32_t> & cps);

}  // namespace sornak::unicode
