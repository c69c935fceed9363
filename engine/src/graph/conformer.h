// FastConformer building blocks as graph builders: the convolutional subsampling front, one
// conformer block, its relative-position self-attention and its convolution module. Each builder
// only adds nodes to the caller's no-allocation context; the caller fills the inputs and computes.
//
// Layouts (ggml order, ne0 fastest): hidden states (D, T, B); the mel input of `pre_encode`
// (T_mel, n_mels, 1, B); the relative positional table (D, L).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace sornak {

// Encoder frames of n mel frames after subsampling by `factor`: ceil(n / factor) for a power of
// two (each stride-2 stage keeps a partial window), n / factor otherwise, 0 for a non-positive
// input or factor.
int encoder_frames(int n, int factor);

// Tensor handles of one block. Every bias may be null. Linear weights are (in, out);
// pos_bias_u / pos_bias_v (D / H, H); pointwise1 (1, D, 2D); depthwise (K, 1, D);
// pointwise2 (1, D, D); norms (width).
struct ConformerBlockWeights {
    ggml_tensor * norm_ff1_w = nullptr;
    ggml_tensor * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr;
    ggml_tensor * ff1_linear1_b = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr;
    ggml_tensor * ff1_linear2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * linear_q_w = nullptr;
    ggml_tensor * linear_q_b = nullptr;
    ggml_tensor * linear_k_w = nullptr;
    ggml_tensor * linear_k_b = nullptr;
    ggml_tensor * linear_v_w = nullptr;
    ggml_tensor * linear_v_b = nullptr;
    ggml_tensor * linear_out_w = nullptr;
    ggml_tensor * linear_out_b = nullptr;
    ggml_tensor * linear_pos_w = nullptr;
    ggml_tensor * pos_bias_u = nullptr;
    ggml_tensor * pos_bias_v = nullptr;
    ggml_tensor * norm_conv_w = nullptr;
    ggml_tensor * norm_conv_b = nullptr;
    ggml_tensor * pointwise1_w = nullptr;
    ggml_tensor * pointwise1_b = nullptr;
    ggml_tensor * depthwise_w = nullptr;
    ggml_tensor * depthwise_b = nullptr;
    ggml_tensor * pointwise2_w = nullptr;
    ggml_tensor * pointwise2_b = nullptr;
    ggml_tensor * bn_scale = nullptr;  // folded batch norm, used when the conv norm is a batch norm
    ggml_tensor * bn_shift = nullptr;
    ggml_tensor * conv_ln_w = nullptr;  // used when the conv norm is a layer norm
    ggml_tensor * conv_ln_b = nullptr;
    ggml_tensor * norm_ff2_w = nullptr;
    ggml_tensor * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr;
    ggml_tensor * ff2_linear1_b = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr;
    ggml_tensor * ff2_linear2_b = nullptr;
    ggml_tensor * norm_out_w = nullptr;
    ggml_tensor * norm_out_b = nullptr;
};

// The block's matrices that only ever reach the graph through linear() or tiled_product() when
// tiled: the feed-forward and attention projections and the pointwise convolutions.
std::vector<ggml_tensor **> product_weight_slots(ConformerBlockWeights & w);

// Which way each convolution is expressed.
struct ConvPathFlags {
    bool direct_pointwise = false;             // conformer pointwise convs as matrix products even for one sequence
    bool direct_first_conv = false;            // first pre-encode conv: ggml's direct 2-D convolution, else F32 im2col
    bool direct_depthwise = false;             // conformer depthwise convs: ggml's direct depthwise kernel
    bool direct_depthwise_pre_encode = false;  // pre-encode depthwise convs: the direct path
    bool causal_subsampling = false;           // pre-encode padding emulates left 2 / right 1
    bool kestrel_masking = false;              // "kestrel" length masking inside the pre-encode
    // The CPU is the primary back end: ReLU, the GLU gate, the layer norms and the flash form of the
    // attention as custom operations on every CPU thread.
    bool cpu_primary = false;
};

// Per-call settings of `conformer::block`, `conformer::rel_pos_mhsa` and `conformer::conv_module`.
struct ConformerAttnOptions {
    int32_t d_model = 0;
    int32_t n_heads = 0;  // head width D / H
    int32_t conv_kernel = 0;
    // Flash path only: 0 keys and values stay F32; 1 cast to F16; 43 cast to F16 unless
    // linear_k's weight is F32.
    int32_t kv_cast = 0;
    bool use_flash = false;
    ConvPathFlags conv_paths;
    int32_t att_context_left = -1;  // limited attention context in frames; -1 unlimited
    int32_t att_context_right = -1;
    int32_t full_chunk_mask = 0;  // 1: attn_mask is a full (T, T) mask added to the scores
    int32_t window_chunk = 0;     // chunk length u of windowed attention; <= 0 no windowing
    int32_t window_left = 0;      // left context of each window
    int32_t window_length = 0;    // keys per window, w
    // (T, T) mask, or the windowed mask (w, u, 1, B × n_chunks); 0 allowed, -inf blocked.
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * attn_pad_mask = nullptr;  // (T, 1, 1, B), added to the scores
    int32_t conv_context_left = -1;         // either negative: symmetric (K - 1) / 2
    int32_t conv_context_right = -1;
    ggml_tensor * conv_pad_mask = nullptr;  // (T, 1, 1|B, 1), multiplies the gated conv input
    bool conv_layer_norm = false;           // conv-module norm is a layer norm, else the folded batch norm
    // Cache-aware streaming. attn_cache: previous normalised block inputs (D, n_cache, B).
    ggml_tensor * attn_cache = nullptr;
    ggml_tensor * attn_cache_out = nullptr;
    ggml_tensor * conv_cache = nullptr;  // previous gated conv inputs (n_left, D, B)
    ggml_tensor * conv_cache_out = nullptr;
    ggml_tensor * k_cache = nullptr;  // previous projected keys / values (D, n_cache, B)
    ggml_tensor * v_cache = nullptr;
    ggml_tensor * k_cache_out = nullptr;
    ggml_tensor * v_cache_out = nullptr;
    // linear_pos applied to the table in advance, (D / H, L, H); the attention then skips its own
    // projection.
    ggml_tensor * pos_proj = nullptr;
    ggml_cgraph * cache_graph = nullptr;  // every cache write is expanded into it
};

// Receives each stage's result of a block: "after_ff1", "after_attn", "after_conv", "after_ff2",
// "out".
struct BlockTap {
    void (*callback)(void * user_data, const char * stage, ggml_tensor * t) = nullptr;
    void * user_data = nullptr;
};

struct PreEncodeWeights {
    ggml_tensor * conv0_w = nullptr;  // (3, 3, 1, S)
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv2_w = nullptr;  // (3, 3, 1, S) depthwise
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * conv3_w = nullptr;  // (1, 1, S, S) pointwise
    ggml_tensor * conv3_b = nullptr;
    ggml_tensor * conv5_w = nullptr;
    ggml_tensor * conv5_b = nullptr;
    ggml_tensor * conv6_w = nullptr;
    ggml_tensor * conv6_b = nullptr;
    ggml_tensor * out_w = nullptr;  // (S × F', D)
    ggml_tensor * out_b = nullptr;
};

// Length-mask inputs created by `pre_encode` when asked for; each (1, T_k, 1, B) F32, 1 for a valid
// frame and 0 after. Unused ones stay null.
struct PreEncodeMasks {
    ggml_tensor * valid_mask_s1 = nullptr;
    ggml_tensor * valid_mask_s2 = nullptr;
    ggml_tensor * valid_mask_s3 = nullptr;
    ggml_tensor * extent_mask_s2 = nullptr;
    ggml_tensor * extent_mask_s3 = nullptr;
};

namespace conformer {

// Three stride-2 stages and the output projection: mel (T_mel, n_mels, 1, B) → (D, T', B), or null
// when the flattened width does not match out_w. Stage outputs are named "<prefix>.<stage>" when
// a prefix is given; `arch` names the log line (null: "conformer"); `masks`, when given, receives
// the length-mask inputs the graph needs. With `chunk_frames` > 0 and a longer output, the input
// is subsampled in time chunks of that many output frames (stage names then read
// "<prefix>.chunk<k>.<stage>"); causal subsampling always takes the input whole.
ggml_tensor * pre_encode(ggml_context * ctx, const PreEncodeWeights & w, ggml_tensor * mel, const ConvPathFlags & flags,
                         const char * prefix, const char * arch, PreEncodeMasks * masks, int64_t chunk_frames = 0);

// Output frames per time chunk of `pre_encode` that keep a chunk's first-stage output near 16 MiB.
int64_t pre_encode_chunk_frames(int64_t n_mels, int64_t channels, int64_t batch);

// Causal subsampling: halves the tracked sizes and zeroes the extra frequency column / time row
// that symmetric padding produced, so it acts as the next stage's padding. Otherwise a no-op.
ggml_tensor * pre_encode_mask_step(bool causal, int64_t & freq, int64_t & time, ggml_context * ctx, ggml_tensor * x);

// One block: (D, T, B) → (D, T, B), or null when the attention fails. `tap` may be null.
ggml_tensor * block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_table, const ConformerBlockWeights & w,
                    const ConformerAttnOptions & opt, const BlockTap * tap);

// Relative-position multi-head self-attention, (D, T_q, B), or null on a geometry error (reported
// on standard error). `x_q` is a separate query input; `k` / `v` precomputed keys and values
// (then x_kv is the query input). `pos_table` may be null when opt.pos_proj is given.
ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x_kv, ggml_tensor * pos_table,
                           const ConformerBlockWeights & w, const ConformerAttnOptions & opt, ggml_tensor * x_q,
                           ggml_tensor * k, ggml_tensor * v);

// Convolution module on the conv-norm output: (D, T, B) → (D, T, B).
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const ConformerBlockWeights & w,
                          const ConformerAttnOptions & opt);

// Windowed attention: q (dk, H, T, B) padded along time to u × n_chunks and laid out as
// (dk, u, H, B × n_chunks), chunk index fastest in the last dimension.
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * q, int64_t u, int64_t n_chunks);

// Windowed attention: keys or values (D, T, B) cut into n_chunks windows of w frames, window c
// starting at frame c × u − window_left, as (dk, w, H, B × n_chunks) of `type` (F32 or F16);
// null when the windows do not cover every chunk.
ggml_tensor * window_chunks(ggml_context * ctx, ggml_tensor * t, int64_t n_heads, int64_t u, int64_t n_chunks,
                            int64_t w, int64_t window_left, ggml_type type);

// The keys or values of one sequence that window_chunks cuts, F32 and zero-padded the same way but
// left whole: (dk, (n_chunks − 1) × u + w, H, 1), window c starting at frame c × u (blas_attention's
// window_step), with no copy per window. The padding is a CPU operation. Null for a batch or
// windows that miss the sequence.
ggml_tensor * window_frames(ggml_context * ctx, ggml_tensor * t, int64_t n_heads, int64_t u, int64_t n_chunks,
                            int64_t w, int64_t window_left);

}  // namespace conformer
}  // namespace sornak
