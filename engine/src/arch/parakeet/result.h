// Turning the host decoder's tokens into a session result: token times from encoder frames,
// words split at the sentencepiece word marker, one segment, the texts, and the caller's
// timestamp granularity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "model/session.h"
#include "sornak.h"
#include "text/tokenizer.h"

namespace sornak::parakeet {

// Special tokens (as the tokenizer defines them) and locale tags such as <en-US> or <zh-Hans>:
// "<", 2 or 3 lowercase ASCII letters, "-", 2 to 4 ASCII letters, ">".
bool is_hidden_token(const Tokenizer & tok, int32_t id);

// Drops a space that follows a space, then leading and trailing spaces (U+0020 only).
void normalize_spaces(std::string & text);

// Milliseconds of audio per encoder frame.
double encoder_frame_ms(int subsampling_factor, int hop_length, int sample_rate);

// Writes `tokens` into the session's (already cleared) result. `params` may be null (no special
// tokens kept, timestamps AUTO); AUTO means `model_timestamps`. Without a kept token the result
// stays empty and has-result off.
void assemble_tokens(sornak_session & session, const Tokenizer & tok, const std::vector<DecodedToken> & tokens,
                     double frame_ms, int32_t model_timestamps, const sornak_run_params * params);

// Appends a non-empty part, one space apart from what the text already holds.
void append_text(std::string & to, const std::string & part);

// Drops from a result decoded at token granularity what granularity `g` does not carry: tokens
// (word), tokens and words (segment), and segment times too (none).
void trim_to_granularity(sornak_session & session, int32_t g);

}  // namespace sornak::parakeet
