// The gigaam single-utterance run's parts: the plan of encoder windows for long input and the
// decoding of an encoder output into the session's result.
#pragma once

#include <cstdint>
#include <vector>

#include "sornak.h"

namespace sornak::gigaam {

class GigaamSession;
class GigaamModel;

// Encoder frames of one pass; longer input is encoded in windows of at most kWindowCore frames
// with kWindowContext frames of context on each side, each standing for 40 ms.
constexpr int64_t kMaxPassFrames = 625;
constexpr int64_t kWindowCore = 525;
constexpr int64_t kWindowContext = 50;
constexpr int64_t kFrameMs = 40;

// Encoder frames of n feature frames as the windowing counts them: (n − 1) / 4 + 1.
int64_t planned_frames(int64_t n_mel_frames);

// Window boundaries 0 = B_0 < … < B_b = T with B_k = k·T / b, b = ceil(T / kWindowCore); empty
// when T fits one pass. Window k's core is [B_k, B_k+1), its extent that widened by the context
// and cut to [0, T).
std::vector<int64_t> plan_windows(int64_t t_enc);

// Decodes enc (T rows of D) with the model's head into the session's result: raw text, text
// without a leading space, one token entry per token at frame × 40 ms. `index` (−1 outside a
// batch) only names the dumps. A decoder failure leaves the result untouched.
sornak_status decode(GigaamSession & session, const GigaamModel & model, const float * enc, int t_enc, int d,
                     int index);

}  // namespace sornak::gigaam
