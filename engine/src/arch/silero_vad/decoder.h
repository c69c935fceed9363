// The host half of a block: the LSTM recurrence over the graph's gate inputs, one frame after
// another, and the one-unit head with its sigmoid.
#pragma once

#include "arch/silero_vad/model.h"

namespace sornak::silero_vad {

// exp(x) for x clamped to [−87, 88], from a degree-6 polynomial on the remainder after powers of 2
// (relative error about 2e-7); the sigmoid and tanh built on it.
float fast_exp(float x);
float fast_sigmoid(float x);
float fast_tanh(float x);

// The probabilities of the block's `d` frames from the session's gate inputs, moving h and c on.
void decode_block(const Model & m, Session & s, int d, float * probs);

}  // namespace sornak::silero_vad
