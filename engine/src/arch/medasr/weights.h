// The weight tensors of a medasr model, bound from the file's tensor table, and the batch norms
// of the convolution modules folded on the host at load.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/medasr/hparams.h"
#include "model/batch_norm_fold.h"
#include "sornak.h"

namespace sornak::medasr {

// One conformer-style layer, "enc.blocks.<l>." + the names below. No layer tensor has a bias.
struct EncoderLayer {
    ggml_tensor * norm_ff1 = nullptr;  // [D]
    ggml_tensor * ff1_up = nullptr;    // [D, F]
    ggml_tensor * ff1_down = nullptr;  // [F, D]
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * attn_q = nullptr;  // [D, D] each
    ggml_tensor * attn_k = nullptr;
    ggml_tensor * attn_v = nullptr;
    ggml_tensor * attn_o = nullptr;
    ggml_tensor * norm_conv = nullptr;
    ggml_tensor * conv_pointwise1 = nullptr;  // [1, D, 2D]
    ggml_tensor * conv_depthwise = nullptr;   // [K, 1, D]
    ggml_tensor * conv_pointwise2 = nullptr;  // [1, D, D]
    ggml_tensor * norm_ff2 = nullptr;
    ggml_tensor * ff2_up = nullptr;
    ggml_tensor * ff2_down = nullptr;
    ggml_tensor * norm_post = nullptr;
};

struct MedAsrWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [n_mels, n_fft / 2 + 1]
    ggml_tensor * window = nullptr;          // [win_length]
    ggml_tensor * dense0_w = nullptr;        // [num_mel_bins, D]
    ggml_tensor * dense0_b = nullptr;
    ggml_tensor * conv0_w = nullptr;  // [sub_kernel, D, D]
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;  // [sub_kernel, D, sub_channels]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * dense1_w = nullptr;  // [sub_channels, D]
    ggml_tensor * dense1_b = nullptr;
    std::vector<EncoderLayer> layers;
    ggml_tensor * out_norm = nullptr;  // [D]
    ggml_tensor * ctc_w = nullptr;     // [1, D, V]
    ggml_tensor * ctc_b = nullptr;     // [V]
    // Each layer's folded convolution batch norm, D floats each, uploaded with every run.
    std::vector<std::vector<float>> fused_scale;
    std::vector<std::vector<float>> fused_shift;
};

// The raw batch-norm statistics of every layer, carried from the binding to the folding within
// one load (each load has its own, so loads may overlap).
using RawBnCatalog = std::vector<BatchNormTensors>;

// Binds every tensor in order through check_tensor; the first missing, mistyped or misshapen one
// stops with GGUF_LOAD_ERROR (logged). The layers' batch-norm statistics go to `catalog`, one
// record per layer. INVALID_ARGUMENT for a null context.
sornak_status bind_weights(ggml_context * weight_ctx, const MedAsrHparams & hp, MedAsrWeights * weights,
                           RawBnCatalog * catalog);

// Folds every layer's statistics from their buffers into the weights' fused lists and empties the
// catalogue. INVALID_ARGUMENT (no message) without layers or width; GGUF_LOAD_ERROR (logged) for a
// catalogue of another size or a missing statistic.
sornak_status fuse_batch_norm(const MedAsrHparams & hp, RawBnCatalog * catalog, MedAsrWeights * weights);

}  // namespace sornak::medasr
