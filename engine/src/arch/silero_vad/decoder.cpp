/*
 * Turns a block's precomputed gate inputs into one probability a frame. For each frame the
 * previous h goes through the recurrent matrix and is added to the inputs, the four gates then
 * update c and h in place, and a linear head over the positive part of h gives the logit. Both
 * states live in the session, so frames and blocks have to be decoded in time order.
 */
#include "arch/silero_vad/decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "debug/dump.h"

namespace sornak::silero_vad {
namespace {

constexpr size_t kTile = 32;  // gates a tile keeps in registers: 8 vectors of 4 floats

// gates = the frame's input gates + W_hh · h, each tile accumulated over the transposed matrix's
// rows so that every row is read once, in order.
void recurrent_gates(const float * w_hh_t, const float * h, size_t hidden, const float * in, float * gates) {
    // Tiles are copied whole, so 4 · hidden must be a multiple of 32. The hyper-parameter check
    // accepts only hidden sizes divisible by 8; 128 gives 512 gates in 16 tiles.
    const size_t n = 4 * hidden;
    for (size_t g0 = 0; g0 < n; g0 += kTile) {
        float acc[kTile];
        std::copy_n(in + g0, kTile, acc);
        for (size_t r = 0; r < hidden; ++r) {
            const float hr = h[r];
            const float * row = w_hh_t + r * n + g0;
            for (size_t i = 0; i < kTile; ++i) acc[i] += hr * row[i];
        }
        std::copy_n(acc, kTile, gates + g0);
    }
}

}  // namespace

float fast_exp(float x) {
    x = std::clamp(x, -87.0f, 88.0f);
    const float n = std::nearbyint(x * 1.44269504f);
    // Subtracts n · ln 2 in two parts, 0.693359375 − 2.12194440e-4, so that the remainder loses
    // less to rounding than with a single float constant.
    const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
    const float p =
        1.0f + r +
        r * r *
            (0.5f +
             r * (0.16666666f + r * (0.041665796f + r * (0.008333452f + r * (0.0013981999f + r * 0.00019875691f)))));
    // The clamp keeps n between −126 and 127, so the exponent field stays within 1 … 254 and the
    // scale is a normal float.
    const float scale = std::bit_cast<float>(static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23);
    return p * scale;
}

float fast_sigmoid(float x) { return 1.0f / (1.0f + fast_exp(-x)); }

float fast_tanh(float x) {
    // Working on |x| keeps e at most about 1, so the quotient cannot overflow; the sign is put
    // back afterwards.
    const float e = fast_exp(-2.0f * std::fabs(x));
    return std::copysign((1.0f - e) / (1.0f + e), x);
}

void decode_block(const Model & m, Session & s, int d, float * probs) {
    const size_t hidden = static_cast<size_t>(m.hparams.lstm_hidden), n = 4 * hidden;
    float * h = s.h.data();
    float * c = s.c.data();
    float * gates = s.gate_scratch.data();
    const bool dumping = dump_enabled();
    for (size_t t = 0; t < static_cast<size_t>(d); ++t) {
        recurrent_gates(m.w_hh_t.data(), h, hidden, s.gates_in.data() + t * n, gates);
        float logit = m.head_bias;
        for (size_t u = 0; u < hidden; ++u) {
            // The gates lie in four runs of `hidden` values: input, forget, candidate, output.
            // Overwriting h below is possible because `gates` already holds this frame's whole
            // recurrent product.
            const float i = fast_sigmoid(gates[u]), f = fast_sigmoid(gates[hidden + u]);
            const float g = fast_tanh(gates[2 * hidden + u]), o = fast_sigmoid(gates[3 * hidden + u]);
            c[u] = f * c[u] + i * g;
            h[u] = o * fast_tanh(c[u]);
            logit += m.head_weight[u] * std::max(h[u], 0.0f);
        }
        probs[t] = fast_sigmoid(logit);
        if (dumping) {
            s.dump_h.insert(s.dump_h.end(), h, h + hidden);
            s.dump_c.insert(s.dump_c.end(), c, c + hidden);
            s.dump_probs.push_back(probs[t]);
        }
    }
}

}  // namespace sornak::silero_vad
