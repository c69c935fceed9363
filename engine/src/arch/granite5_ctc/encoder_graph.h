// The encoder graph over stacked feature rows of one utterance or a zero-padded batch: the input
// projection, conformer blocks at one frame rate per stage (some blocks halve it), the mid-stack
// CTC self-conditioning and the CTC head; the host tables its inputs take; and the encode step
// that builds, allocates, feeds and computes it on the session's scheduler.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite5_ctc/model.h"
#include "sornak.h"

namespace sornak::granite5_ctc {

// A stretch of blocks at one frame rate.
struct EncoderStage {
    int64_t frames = 0;                  // T_s
    int32_t n_blocks = 0;                // ⌈T_s / C⌉
    std::vector<int32_t> lengths;        // every utterance's valid frames at this rate
    ggml_tensor * pad_mask = nullptr;    // [C, C, N_s × B]
    ggml_tensor * zero_pad = nullptr;    // [D, N_s × C − T_s, B], only when the frames fall short
    ggml_tensor * frame_mask = nullptr;  // [1, T_s, B], only when the lengths differ
};

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;    // [input_dim, T, B]
    ggml_tensor * pos_rows = nullptr;  // I32 [2C − 1]
    std::vector<EncoderStage> stages;
    std::vector<int32_t> block_stage;  // the stage at every block's input
    ggml_tensor * out = nullptr;       // [D, T_enc, B]
    ggml_tensor * logits = nullptr;    // [V, T_enc, B]
    ggml_cgraph * graph = nullptr;
    int64_t t_enc = 0;
    int32_t batch = 1;
    std::vector<int32_t> out_lengths;  // every utterance's valid output frames
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;

    bool built() const { return out && logits && graph; }
};

// Entry k (0 ≤ k ≤ 2C − 2): P + clamp(C − 1 − k, −C, C), the table row of distance C − 1 − k.
std::vector<int32_t> relative_position_rows(int32_t c, int32_t p);

// [C keys, C queries, N_s blocks, B]: −1e30 where key column ≥ clamp(L_u − C·j, 0, C), else 0.
// Every utterance is T_s frames long when no lengths are given.
std::vector<float> block_pad_mask(int32_t c, int64_t frames, const std::vector<int32_t> & lengths);

// [1, T_s, B]: 1 for the first min(L_u, T_s) frames, then 0 (all ones without lengths).
std::vector<float> frame_valid_mask(int64_t frames, const std::vector<int32_t> & lengths);

// The graph in `ctx` (no allocation) over T rows of B = max(1, lengths.size()) utterances; not
// built (logged) when a subsampling block is reached with fewer than two frames.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Granite5CtcWeights & w, const Granite5CtcHparams & hp,
                                 int64_t t, const std::vector<int32_t> & lengths);

// The session's features through the encoder: 0; 4 when the graph cannot be built; 7 for the
// context or its allocation; 8 for the scheduler or the compute (each logged). The graph's tensors
// stay valid until the run's context is freed.
sornak_status encode(Granite5CtcSession & s, const Granite5CtcModel & m, int64_t t,
                     const std::vector<int32_t> & lengths, EncoderGraph * g);

}  // namespace sornak::granite5_ctc
