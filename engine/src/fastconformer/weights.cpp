/*
 * Connects the encoder's weight slots to named tensors, with the shape of each worked out from the
 * hyper-parameters, and afterwards lists the slots whose tensors may be swapped for faster copies.
 * Binding comes first, since it sizes the block vector and fills the slots that the two lists
 * walk. Those lists hold addresses inside the weights, so the block vector must not be resized
 * while they are in use.
 */
#include "fastconformer/weights.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "model/tensor_binder.h"

namespace sornak::fastconformer {
namespace {

using Binder = TensorBinder;

void bind_pre_encode(Binder & b, const EncoderHparams & hp, PreEncodeWeights & w) {
    const int64_t S = hp.subsampling_channels, D = hp.d_model;
    const std::string p = "enc.pre_encode.";
    // Shapes are in ggml order, kernel sizes first, then input channels per filter, then filters.
    // The 3 × 3 kernels see one channel each, and the 1 × 1 kernels after them mix all S channels.
    b.conv(&w.conv0_w, p + "conv.0.weight", {3, 3, 1, S});
    b.vector(&w.conv0_b, p + "conv.0.bias", {S});
    b.conv(&w.conv2_w, p + "conv.2.weight", {3, 3, 1, S});
    b.vector(&w.conv2_b, p + "conv.2.bias", {S});
    b.conv(&w.conv3_w, p + "conv.3.weight", {1, 1, S, S});
    b.vector(&w.conv3_b, p + "conv.3.bias", {S});
    b.conv(&w.conv5_w, p + "conv.5.weight", {3, 3, 1, S});
    b.vector(&w.conv5_b, p + "conv.5.bias", {S});
    b.conv(&w.conv6_w, p + "conv.6.weight", {1, 1, S, S});
    b.vector(&w.conv6_b, p + "conv.6.bias", {S});
    // The projection takes the channels and remaining mel bins of a frame as one vector. With S =
    // 256 and 80 mel bins it is 256 × 10 = 2560 wide, or 256 × 11 = 2816 with causal subsampling,
    // so a wrong attention style shows up as a shape mismatch.
    b.matrix(&w.out_w, p + "out.weight", {S * pre_encode_freq_extent(hp), D});
    b.vector(&w.out_b, p + "out.bias", {D});
}

void bind_block(Binder & b, const EncoderHparams & hp, int index, EncoderBlockWeights & block) {
    const int64_t D = hp.d_model, F = hp.d_ff, H = hp.n_heads, K = hp.conv_kernel;
    const std::string p = "enc.blocks." + std::to_string(index) + ".";
    ConformerBlockWeights & w = block.layer;
    b.vector(&w.norm_ff1_w, p + "norm_ff1.weight", {D});
    b.vector(&w.norm_ff1_b, p + "norm_ff1.bias", {D});
    b.vector(&w.norm_attn_w, p + "norm_attn.weight", {D});
    b.vector(&w.norm_attn_b, p + "norm_attn.bias", {D});
    b.vector(&w.norm_conv_w, p + "norm_conv.weight", {D});
    b.vector(&w.norm_conv_b, p + "norm_conv.bias", {D});
    b.vector(&w.norm_ff2_w, p + "norm_ff2.weight", {D});
    b.vector(&w.norm_ff2_b, p + "norm_ff2.bias", {D});
    b.vector(&w.norm_out_w, p + "norm_out.weight", {D});
    b.vector(&w.norm_out_b, p + "norm_out.bias", {D});
    b.matrix(&w.ff1_linear1_w, p + "ff1.linear1.weight", {D, F});
    b.matrix(&w.ff2_linear1_w, p + "ff2.linear1.weight", {D, F});
    b.matrix(&w.ff1_linear2_w, p + "ff1.linear2.weight", {F, D});
    b.matrix(&w.ff2_linear2_w, p + "ff2.linear2.weight", {F, D});
    b.matrix(&w.linear_q_w, p + "attn.linear_q.weight", {D, D});
    b.matrix(&w.linear_k_w, p + "attn.linear_k.weight", {D, D});
    b.matrix(&w.linear_v_w, p + "attn.linear_v.weight", {D, D});
    b.matrix(&w.linear_out_w, p + "attn.linear_out.weight", {D, D});
    b.matrix(&w.linear_pos_w, p + "attn.linear_pos.weight", {D, D});
    // One bias vector per head: D = 512 with H = 8 gives {64, 8}. n_heads must be checked as
    // non-zero before binding, because this is an integer division.
    b.vector(&w.pos_bias_u, p + "attn.pos_bias_u", {D / H, H});
    b.vector(&w.pos_bias_v, p + "attn.pos_bias_v", {D / H, H});
    // The output has 2D channels while the depthwise kernel takes D, because the gate between them
    // halves the channels.
    b.conv(&w.pointwise1_w, p + "conv.pointwise1.weight", {1, D, 2 * D});
    b.conv(&w.depthwise_w, p + "conv.depthwise.weight", {K, 1, D});
    b.conv(&w.pointwise2_w, p + "conv.pointwise2.weight", {1, D, D});
    b.vector(&w.conv_ln_w, p + "conv.bn.weight", {D});
    b.vector(&w.conv_ln_b, p + "conv.bn.bias", {D});
    // A layer norm has no running statistics, so its two slots stay null.
    if (hp.conv_norm_type == kConvBatchNorm) {
        b.vector(&block.bn_running_mean, p + "conv.bn.running_mean", {D});
        b.vector(&block.bn_running_var, p + "conv.bn.running_var", {D});
    }
    // Biases of the norms, the attention position biases and the pre-encode biases are bound
    // whatever this flag says. linear_pos has no bias in either case.
    if (hp.use_bias) {
        b.vector(&w.ff1_linear1_b, p + "ff1.linear1.bias", {F});
        b.vector(&w.ff2_linear1_b, p + "ff2.linear1.bias", {F});
        b.vector(&w.pointwise1_b, p + "conv.pointwise1.bias", {2 * D});
        b.vector(&w.ff1_linear2_b, p + "ff1.linear2.bias", {D});
        b.vector(&w.linear_q_b, p + "attn.linear_q.bias", {D});
        b.vector(&w.linear_k_b, p + "attn.linear_k.bias", {D});
        b.vector(&w.linear_v_b, p + "attn.linear_v.bias", {D});
        b.vector(&w.linear_out_b, p + "attn.linear_out.bias", {D});
        b.vector(&w.depthwise_b, p + "conv.depthwise.bias", {D});
        b.vector(&w.pointwise2_b, p + "conv.pointwise2.bias", {D});
        b.vector(&w.ff2_linear2_b, p + "ff2.linear2.bias", {D});
    }
}

}  // namespace

void bind_encoder(TensorBinder & b, const EncoderHparams & hp, EncoderWeights * out) {
    bind_pre_encode(b, hp, out->pre_encode);
    // A negative count would turn into a huge size_t, so it is raised to 0. assign also drops the
    // handles of an earlier binding.
    out->blocks.assign(static_cast<size_t>(std::max(hp.n_layers, 0)), {});
    // Blocks after a failure keep null slots. Nothing is returned, so the caller has to ask the
    // binder whether it is still ok.
    for (int i = 0; i < hp.n_layers && b.ok(); ++i) bind_block(b, hp, i, out->blocks[i]);
}

std::vector<ggml_tensor **> encoder_products(EncoderWeights & weights) {
    std::vector<ggml_tensor **> slots{&weights.pre_encode.out_w};
    // Iterating by reference matters: a copy of the block would yield slot addresses that die with
    // the loop body.
    for (EncoderBlockWeights & b : weights.blocks)
        for (ggml_tensor ** slot : product_weight_slots(b.layer)) slots.push_back(slot);
    return slots;
}

std::vector<PromotionEntry> pointwise_f16(std::vector<EncoderBlockWeights> & blocks) {
    std::vector<PromotionEntry> entries;
    for (EncoderBlockWeights & b : blocks) {
        for (ggml_tensor ** slot : {&b.layer.pointwise1_w, &b.layer.pointwise2_w}) {
            // Each entry pairs the slot with the tensor it holds now. Null slots and other types
            // are passed over, so a model without F16 pointwise weights gives an empty list.
            if (*slot && (*slot)->type == GGML_TYPE_F16) entries.emplace_back(slot, *slot);
        }
    }
    return entries;
}

}  // namespace sornak::fastconformer
