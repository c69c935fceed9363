// The conformer encoder blocks of the granite models: a macaron feed-forward half step, block-local
// Shaw attention, the convolution module with its batch norm folded at load, a second half step
// and a closing layer norm; the mid-stack CTC self-conditioning; and the host tables the blocks'
// attention reads (relative rows, block masks, zero padding).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "graph/conformer.h"
#include "model/batch_norm_fold.h"
#include "sornak.h"

namespace sornak::granite_family {

// One block as the files store it (32 tensors), then the folded batch-norm pair made at load.
// Widths: H hidden, A = heads × head_dim, FF feed-forward, CW convolution channels.
struct EncoderBlockWeights {
    ggml_tensor * norm_ff1_w = nullptr;  // [H]
    ggml_tensor * norm_ff1_b = nullptr;
    ggml_tensor * ff1_up_w = nullptr;  // [H, FF]
    ggml_tensor * ff1_up_b = nullptr;
    ggml_tensor * ff1_down_w = nullptr;  // [FF, H]
    ggml_tensor * ff1_down_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr;    // [H, A]
    ggml_tensor * attn_kv_w = nullptr;   // [H, 2A], keys first
    ggml_tensor * attn_out_w = nullptr;  // [A, H]
    ggml_tensor * attn_out_b = nullptr;
    ggml_tensor * attn_rel_pos = nullptr;  // [head_dim, 2 × max_pos_emb + 1]
    ggml_tensor * norm_conv_w = nullptr;
    ggml_tensor * norm_conv_b = nullptr;
    ggml_tensor * pointwise1_w = nullptr;  // [1, H, 2CW]
    ggml_tensor * pointwise1_b = nullptr;
    ggml_tensor * depthwise_w = nullptr;   // [K, 1, CW]
    BatchNormTensors bn;                   // [CW] each
    ggml_tensor * pointwise2_w = nullptr;  // [1, CW, H]
    ggml_tensor * pointwise2_b = nullptr;
    ggml_tensor * norm_ff2_w = nullptr;
    ggml_tensor * norm_ff2_b = nullptr;
    ggml_tensor * ff2_up_w = nullptr;
    ggml_tensor * ff2_up_b = nullptr;
    ggml_tensor * ff2_down_w = nullptr;
    ggml_tensor * ff2_down_b = nullptr;
    ggml_tensor * norm_post_w = nullptr;
    ggml_tensor * norm_post_b = nullptr;
    ggml_tensor * bn_scale = nullptr;  // [CW], folded
    ggml_tensor * bn_shift = nullptr;
};

// How T encoder frames fall into attention blocks of `block` frames.
struct BlockLayout {
    int32_t n_blocks = 0;    // ⌈T / block⌉
    int32_t last_valid = 0;  // frames of the last block
    int64_t padded = 0;      // n_blocks × block
};
BlockLayout block_layout(int64_t frames, int32_t block);

// What every block's attention reads, made once per encoder graph.
struct BlockAttention {
    ggml_tensor * rows = nullptr;      // "enc.pos_rows" I32 [2c − 1]
    ggml_tensor * mask = nullptr;      // "enc.last_block_mask" F32 [c, c, n_blocks]
    ggml_tensor * zero_pad = nullptr;  // "enc.zero_pad" F32 [H, padded − T], only when the frames fall short
    BlockLayout layout;
    int32_t block = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int64_t frames = 0;
};

// The inputs above in `ctx` for T frames of width `hidden`.
BlockAttention new_block_attention(ggml_context * ctx, int64_t frames, int32_t hidden, int32_t block, int32_t n_heads,
                                   int32_t head_dim);

// c × c zeros, with −∞ in columns valid … c − 1 of every row when 0 < valid < c.
std::vector<float> last_block_mask(int32_t c, int32_t valid);

// The uploads of a built and allocated graph: the relative rows around max_pos_emb, the block
// masks (zero but for the last block, last_block_mask of its frames) and zeros for the pad.
void upload_block_attention(const BlockAttention & a, int32_t max_pos_emb);

// The convolution module's settings: pointwise convolutions as products where the back end wants
// them, the direct depthwise kernel (in F32), padding (K − 1) / 2 on both sides, the folded norm.
ConformerAttnOptions conv_options(int32_t conv_kernel, const char * backend_name);

// The residual stream after each step of a block, for the dumps.
struct BlockSteps {
    ggml_tensor * post_ff1 = nullptr;
    ggml_tensor * post_attn = nullptr;
    ggml_tensor * post_conv = nullptr;
    ggml_tensor * post_ff2 = nullptr;
};

// One block on x (H, T): half step, attention, convolution, half step, closing norm (every layer
// norm at ε 1e-5). Null when the attention cannot be built. The steps go to *steps when asked for.
ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, const EncoderBlockWeights & w,
                            const BlockAttention & attention, const ConformerAttnOptions & conv,
                            BlockSteps * steps = nullptr);

// x + bypass · softmax(proj · x + proj bias) + bypass bias, the softmax over the CTC classes of
// each frame. The logits go to *logits when asked for.
ggml_tensor * ctc_self_condition(ggml_context * ctx, ggml_tensor * x, ggml_tensor * proj_w, ggml_tensor * proj_b,
                                 ggml_tensor * bypass_w, ggml_tensor * bypass_b, ggml_tensor ** logits = nullptr);

// Every block's batch norm (CW channels) folded into `folded` on `backend`, each block's bn_scale
// and bn_shift pointing into it. Statuses of fold_batch_norms_on.
sornak_status fold_block_batch_norms(std::vector<EncoderBlockWeights> & blocks, int64_t cw, ggml_backend_t backend,
                                     const char * name, FoldedBatchNorms * folded);

}  // namespace sornak::granite_family
