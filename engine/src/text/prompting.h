// Turning caller text (vocabulary terms, a context prompt, a transcript prefix) into token ids.
// Caller text must never smuggle a control token (end of text, a language tag) into a prompt, and
// the vocabulary and context are fitted into a token budget the architecture chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sornak.h"
#include "text/tokenizer.h"

namespace sornak {

// How vocabulary terms are joined into one text: prefix, the terms separated by separator, then
// suffix. No terms join to the empty string (without prefix or suffix).
struct VocabJoiner {
    std::string prefix;
    std::string separator;
    std::string suffix;
};

// The budgeted encoding of build_prompt_tokens.
struct PromptTokens {
    std::vector<int32_t> vocab_ids;    // the joined text of the kept terms
    std::vector<int32_t> context_ids;  // the last tokens of the prompt that fit
    uint64_t kept_terms = 0;           // how many leading terms were kept
    std::string vocab_text;            // the joined text of the kept terms
};

// The run's vocabulary in order, skipping null and empty entries; empty for null parameters, a
// null array or n_vocabulary ≤ 0.
std::vector<std::string> collect_vocabulary_terms(const sornak_run_params * params);

// The text without leading and trailing spaces, tabs, line feeds, vertical tabs, form feeds and
// carriage returns.
std::string trim_whitespace(std::string_view text);

// INVALID_ARGUMENT, with an error line naming `name`, when the text holds a control token: a
// "<…>" or "[…]" span of at most 48 bytes that is a vocabulary piece (or added text) and either
// has the bar form "<|…|>" or is the bos, eos or a control-type token. Otherwise OK.
sornak_status reject_control_tokens(const Tokenizer & tok, std::string_view text, const char * name);

// reject_control_tokens, then the ids of the text through Tokenizer::encode (none for empty text).
sornak_status encode_user_text(const Tokenizer & tok, std::string_view text, std::vector<int32_t> * out,
                               const char * name);

// The joined text of the first n terms (n is clipped to the term count).
std::string join_vocabulary_terms(const VocabJoiner & joiner, const std::vector<std::string> & terms, size_t n);

// The ids of the first n terms joined, checked as "vocabulary"; no ids for n = 0.
sornak_status encode_vocabulary_terms(const Tokenizer & tok, const VocabJoiner & joiner,
                                      const std::vector<std::string> & terms, size_t n, std::vector<int32_t> * out);

// Encodes the joined terms and the prompt and fits them into `budget` tokens (negative counts as
// 0): the context gives way first, keeping its last tokens; then the longest leading run of terms
// that fits is kept. Cutting anything logs one warning prefixed with `caller`. Failures are those
// of the control-token check and the encoder.
sornak_status build_prompt_tokens(const Tokenizer & tok, const std::vector<std::string> & terms,
                                  const VocabJoiner & joiner, std::string_view prompt, int32_t budget,
                                  const char * caller, PromptTokens * out);

}  // namespace sornak
