// The whole ECAPA-TDNN network as one graph: the stage-0 time-delay layer as one product with the
// im2col input, three squeeze-and-excitation Res2Net blocks, feature aggregation, attentive
// statistics pooling, the embedding and the two-layer classifier. Activations are [channels, T].
#pragma once

#include <ggml.h>

#include <array>
#include <vector>

#include "arch/ecapa_tdnn/model.h"

namespace sornak::ecapa_tdnn {

// Most nodes a graph of this network needs, whatever the utterance's length.
inline constexpr size_t kGraphNodes = 2048;

struct Graph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * im2col_in = nullptr;                // "fe.mel.im2col", F32 [R, T]
    std::array<ggml_tensor *, kBlocks> reflect_in{};  // "reflect.idx.%d", I32 [T + 2 p_i]
    ggml_tensor * chunk_ids = nullptr;                // "res2.chunk_ids", I32 [8]: 0 ... 7
    ggml_tensor * logits = nullptr;                   // "cls.logits_raw", F32 [L]
    std::vector<ggml_tensor *> encoder_taps;          // dumped under the stage "encoder"
    std::vector<ggml_tensor *> classifier_taps;       // dumped under the stage "classifier"
};

// Nodes (at least kGraphNodes) and per-run context bytes (at least 4 MiB) for the model's graph:
// the same for every utterance length, growing only with the branch kernels.
size_t graph_capacity(const Hparams & hp);
size_t graph_context_bytes(const Hparams & hp);

// BN(ReLU(weight x x + bias)).
ggml_tensor * tdnn_block(ggml_context * ctx, const Tdnn & layer, ggml_tensor * x);

// The network for an utterance of `n_frames` feature frames in the caller's no-allocation
// context; a null graph (logged) when it cannot be built.
Graph build_graph(ggml_context * ctx, const Model & model, int n_frames);

}  // namespace sornak::ecapa_tdnn
