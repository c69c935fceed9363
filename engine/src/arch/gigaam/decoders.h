// The gigaam heads decoded greedily on the host over the model's F32 copies: the transducer (an
// LSTM prediction network and a ReLU joint) and CTC. Both give token ids (classes below the
// blank, the last class) with the encoder frame each was emitted at.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/weights.h"
#include "sornak.h"

namespace sornak::gigaam {

// Symbols the transducer may emit at one encoder frame, and the frames one joint product covers
// while the prediction network's output stays the same.
constexpr int kMaxSymbolsPerFrame = 10;
constexpr int kJointBlockFrames = 32;

// One LSTM cell step: gates = bias + Wx·x + Wh·h (Wx and Wh 4H rows of H, gate blocks input,
// forget, cell candidate, output); c' = σ(f)·c + σ(i)·tanh(g), h' = σ(o)·tanh(c'). `gates` holds
// 4H values of scratch.
void lstm_step(const float * x, const float * h, const float * c, const float * wx, const float * wh,
               const float * bias, int hidden, float * h_out, float * c_out, float * gates);

// Greedy transducer decoding of enc (T rows of d_model) with at most `max_symbols` per frame.
// Only the first LSTM layer takes part. 1 (outputs empty) when the host head does not match the
// hyper-parameters' sizes; else 0.
sornak_status rnnt_greedy_decode(const GigaamHostDecoder & dec, const GigaamHparams & hp, const float * enc, int t_enc,
                                 int max_symbols, std::vector<int32_t> * ids, std::vector<int32_t> * frames);

// Greedy CTC decoding of enc (T rows of d_model). 1 for no frames, no width or classes, or a host
// head whose sizes are not D × V and V (logged); else 0.
sornak_status ctc_greedy_decode(const GigaamHostDecoder & dec, const GigaamHparams & hp, const float * enc, int t_enc,
                                std::vector<int32_t> * ids, std::vector<int32_t> * frames);

}  // namespace sornak::gigaam
