// The medasr encoder as one graph: the subsampling stage (dense, two unpadded stride-2
// convolutions, dense), the conformer-style layers with weighted residuals, rotary self-attention
// and the core's convolution module with the batch norm folded at load, the output norm and the
// CTC projection.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/medasr/hparams.h"
#include "arch/medasr/weights.h"

namespace sornak::medasr {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;         // "mel.in" F32 [n_mels, T, 1, B]
    ggml_tensor * positions = nullptr;      // "enc.positions" I32 [T_enc]
    ggml_tensor * attn_pad_mask = nullptr;  // "enc.attn_pad_mask" F32 [T_enc, 1, 1, B]; unequal batches only
    ggml_tensor * conv_pad_mask = nullptr;  // "enc.conv_pad_mask" F32 [T_enc, 1, B, 1]; unequal batches only
    std::vector<ggml_tensor *> bn_scale;    // "enc.block.<l>.conv_bn.scale" F32 [D]
    std::vector<ggml_tensor *> bn_shift;    // "enc.block.<l>.conv_bn.bias" F32 [D]
    // Dump taps.
    ggml_tensor * subsampling_out = nullptr;  // "enc.subsampling.out" [D, T_enc, B]
    ggml_tensor * post_ff1 = nullptr;         // layer 0's intermediates, "enc.block.0.post_*"
    ggml_tensor * post_attn = nullptr;
    ggml_tensor * post_conv = nullptr;
    ggml_tensor * post_ff2 = nullptr;
    std::vector<ggml_tensor *> block_out;  // "enc.block.<l>.out"
    ggml_tensor * out_norm_out = nullptr;  // "enc.out_norm.out" [D, T_enc, B]
    ggml_tensor * logits_raw = nullptr;    // "enc.ctc_logits.raw" [V, T_enc, B]
    ggml_tensor * logits = nullptr;        // "enc.ctc_logits" [T_enc, V, B]
    ggml_tensor * output = nullptr;        // the raw logits
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
    bool flash = false;  // the attention's path
};

// The smallest graph and scheduler capacity of an encoder pass.
inline constexpr size_t kEncoderGraphNodes = 8192;

// Metadata bytes of a per-run context that holds the encoder graph of `hp` (4 MiB at least).
size_t encoder_context_bytes(const MedAsrHparams & hp);

// The encoder over T mel frames of B utterances, with the two pad masks when B > 1 and the
// lengths differ; `backend_name` chooses the pointwise convolutions' form. Flash attention unless
// SORNAK_NO_FLASH (SORNAK_FORCE_FLASH wins), and never with a pad mask. An invalid argument or a
// failed graph creation logs and leaves the graph (and, for the former, the input) null.
EncoderGraph build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHparams & hp, int32_t t,
                                 const char * backend_name, int32_t batch, bool lengths_differ);

}  // namespace sornak::medasr
