/*
 * Builds the graph nodes of a conformer block whose attention stays inside fixed-size blocks of
 * frames, and prepares the host data that attention reads. The order is fixed: batch norms are
 * folded into the blocks, the attention inputs are created once and shared by the blocks of a
 * graph, the nodes are added, and the inputs are uploaded after allocation. The layout computed
 * when the inputs are created sets the sizes of the later uploads, so both work from the same
 * BlockAttention.
 */
#include "granite/conformer_encoder.h"

#include <cmath>

#include "graph/convolution.h"
#include "graph/helpers.h"
#include "graph/shaw_attention.h"

namespace sornak::granite_family {
namespace {

constexpr float kNormEps = 1e-5f;

}  // namespace

BlockLayout block_layout(int64_t frames, int32_t block) {
    BlockLayout l;
    // Without frames or a block size the layout stays all zero, which also avoids dividing by
    // zero.
    if (frames < 1 || block < 1) return l;
    // 450 frames in blocks of 200 give 649 / 200 = 3 blocks, 450 − 400 = 50 valid frames in the
    // last and 600 padded frames. 400 frames give 2 full blocks and no padding.
    l.n_blocks = static_cast<int32_t>((frames + block - 1) / block);
    l.last_valid = static_cast<int32_t>(frames - int64_t{block} * (l.n_blocks - 1));
    l.padded = int64_t{l.n_blocks} * block;
    return l;
}

BlockAttention new_block_attention(ggml_context * ctx, int64_t frames, int32_t hidden, int32_t block, int32_t n_heads,
                                   int32_t head_dim) {
    BlockAttention a;
    a.layout = block_layout(frames, block);
    a.block = block;
    a.n_heads = n_heads;
    a.head_dim = head_dim;
    a.frames = frames;
    // Two frames of one block lie between −(block − 1) and block − 1 apart, which makes 2 × block
    // − 1 distances.
    a.rows = new_input(ctx, GGML_TYPE_I32, "enc.pos_rows", 2 * int64_t{block} - 1);
    a.mask = new_input(ctx, GGML_TYPE_F32, "enc.last_block_mask", block, block, a.layout.n_blocks);
    if (a.layout.padded > frames)
        a.zero_pad = new_input(ctx, GGML_TYPE_F32, "enc.zero_pad", hidden, a.layout.padded - frames);
    return a;
}

std::vector<float> last_block_mask(int32_t c, int32_t valid) {
    std::vector<float> mask(static_cast<size_t>(c) * static_cast<size_t>(c), 0.0f);
    // A full last block needs no mask. Masking every column instead would leave the softmax no
    // finite score and produce NaN.
    if (valid <= 0 || valid >= c) return mask;
    for (int32_t r = 0; r < c; ++r)
        for (int32_t k = valid; k < c; ++k) mask[static_cast<size_t>(r) * c + k] = -INFINITY;
    return mask;
}

void upload_block_attention(const BlockAttention & a, int32_t max_pos_emb) {
    const std::vector<int32_t> rows = granite_conformer::relative_rows(a.block, max_pos_emb);
    // The byte count comes from the tensor, so the host vector must hold as many elements as
    // new_block_attention gave it. The same goes for the uploads below.
    ggml_backend_tensor_set(a.rows, rows.data(), 0, ggml_nbytes(a.rows));
    const size_t slice = static_cast<size_t>(a.block) * static_cast<size_t>(a.block);
    std::vector<float> masks(slice * static_cast<size_t>(a.layout.n_blocks), 0.0f);
    const std::vector<float> last = last_block_mask(a.block, a.layout.last_valid);
    // Only the last slice can contain padding. This needs at least one block, since the copy
    // starts one slice before the end.
    std::copy(last.begin(), last.end(), masks.end() - static_cast<std::ptrdiff_t>(slice));
    ggml_backend_tensor_set(a.mask, masks.data(), 0, ggml_nbytes(a.mask));
    if (a.zero_pad) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(a.zero_pad)), 0.0f);
        ggml_backend_tensor_set(a.zero_pad, zeros.data(), 0, ggml_nbytes(a.zero_pad));
    }
}

ConformerAttnOptions conv_options(int32_t conv_kernel, const char * backend_name) {
    ConformerAttnOptions o;
    o.conv_kernel = conv_kernel;
    o.conv_paths.direct_pointwise = use_direct_pointwise(backend_name);
    o.conv_paths.direct_depthwise = true;
    return o;
}

ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * x, const EncoderBlockWeights & w,
                            const BlockAttention & a, const ConformerAttnOptions & conv, BlockSteps * steps) {
    BlockSteps unused;
    BlockSteps & s = steps ? *steps : unused;
    x = s.post_ff1 =
        ff_half_step(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w, w.ff1_down_b);
    const ShawAttnWeights attn{w.norm_attn_w,  w.norm_attn_b, w.attn_q_w,  w.attn_kv_w,
                               w.attn_rel_pos, w.attn_out_w,  w.attn_out_b};
    // The attention gets the unnormalised stream along with its norm weights, and its residual is
    // added only after the null check.
    ggml_tensor * y = granite_conformer::shaw_block_attn(
        ctx, x, a.zero_pad, nullptr, a.mask, attn, a.n_heads, a.head_dim, kNormEps,
        granite_conformer::pack_blocks(a.layout.n_blocks, a.block), a.frames, a.rows);
    if (!y) return nullptr;
    x = s.post_attn = ggml_add(ctx, x, y);
    // Only the convolution's fields are filled in. bn_scale and bn_shift come from
    // fold_block_batch_norms, which therefore has to run before the graph is built.
    ConformerBlockWeights c;
    c.pointwise1_w = w.pointwise1_w;
    c.pointwise1_b = w.pointwise1_b;
    c.depthwise_w = w.depthwise_w;
    c.bn_scale = w.bn_scale;
    c.bn_shift = w.bn_shift;
    c.pointwise2_w = w.pointwise2_w;
    c.pointwise2_b = w.pointwise2_b;
    x = s.post_conv =
        ggml_add(ctx, x, conformer::conv_module(ctx, layer_norm(ctx, x, w.norm_conv_w, w.norm_conv_b), c, conv));
    x = s.post_ff2 =
        ff_half_step(ctx, x, w.norm_ff2_w, w.norm_ff2_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w, w.ff2_down_b);
    // The closing norm has no residual around it, so post_ff2 differs from the block's output.
    return layer_norm(ctx, x, w.norm_post_w, w.norm_post_b);
}

ggml_tensor * ctc_self_condition(ggml_context * ctx, ggml_tensor * x, ggml_tensor * proj_w, ggml_tensor * proj_b,
                                 ggml_tensor * bypass_w, ggml_tensor * bypass_b, ggml_tensor ** logits) {
    ggml_tensor * l = linear(ctx, proj_w, proj_b, x);
    if (logits) *logits = l;
    // The same logits node feeds the softmax and the caller, so the projection is computed once.
    // The bypass maps class probabilities back to the width of x, as the sum requires.
    return ggml_add(ctx, x, linear(ctx, bypass_w, bypass_b, ggml_soft_max(ctx, l)));
}

sornak_status fold_block_batch_norms(std::vector<EncoderBlockWeights> & blocks, int64_t cw, ggml_backend_t backend,
                                     const char * name, FoldedBatchNorms * folded) {
    std::vector<BatchNormTensors> norms;
    for (const EncoderBlockWeights & b : blocks) norms.push_back(b.bn);
    const sornak_status st = fold_batch_norms_on(backend, norms, cw, name, folded);
    // On failure the blocks keep their previous handles, and with no blocks there is nothing to
    // hand out.
    if (st != SORNAK_STATUS_OK || norms.empty()) return st;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Index i matches because norms was filled in block order.
        blocks[i].bn_scale = folded->scale[i];
        blocks[i].bn_shift = folded->shift[i];
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite_family
