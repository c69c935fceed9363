// The host decoding of medasr's CTC logits and the session result it makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/session.h"
#include "text/tokenizer.h"

namespace sornak::medasr {

// Every encoder frame lasts this long in the token times, whatever the model's frame rate.
inline constexpr int64_t kTokenFrameMs = 40;

// Greedy CTC over frame-major logits (frames × classes): the arg-max path with repeats collapsed,
// blanks dropped and the ids 1, 2 and 3 never emitted; a blank between two equal ids makes the
// second a token of its own. The emitted ids and their frames replace both lists.
void ctc_greedy(const float * logits, int classes, int frames, int32_t blank, std::vector<int32_t> * ids,
                std::vector<int32_t> * frames_out);

// The transcript of a decoded text: without its first character when that is a space.
std::string strip_leading_space(const std::string & raw);

// Fills the session's result from the emissions: the decoded raw text and text, one token per
// emission (its stored piece, confidence 0, frame × 40 ms to 40 ms later, segment 0, word −1), no
// words or segments, token timestamps, has-result on.
void set_result(sornak_session & session, const Tokenizer & vocab, const std::vector<int32_t> & ids,
                const std::vector<int32_t> & frames);

}  // namespace sornak::medasr
