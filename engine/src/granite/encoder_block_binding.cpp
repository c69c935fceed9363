/*
 * Hands the binder the fields of one conformer block's weights, pairing each with a tensor name
 * and an expected shape. A local helper builds the names, so files that differ only in the
 * separator share this code. The shapes come from the block's few widths, which therefore must
 * agree with the file.
 */
#include "granite/encoder_block_binding.h"

namespace sornak::granite_family {

void bind_encoder_block(TensorBinder & b, const std::string & prefix, char sep, const EncoderBlockShape & s,
                        EncoderBlockWeights & e) {
    // A null part leaves the bare module name. With prefix "enc.0." and sep '_', ("ff1", "up")
    // gives "enc.0.ff1_up" and ("norm_ff1", nullptr) gives "enc.0.norm_ff1"; the prefix must bring
    // its own trailing dot.
    const auto name = [&](const char * module, const char * part) {
        return prefix + module + (part ? std::string(1, sep) + part : std::string());
    };
    const int64_t h = s.hidden, a = s.attn_width, ff = s.ff, cw = s.conv_width;
    b.norm(&e.norm_ff1_w, &e.norm_ff1_b, name("norm_ff1", nullptr), h);
    b.linear(&e.ff1_up_w, &e.ff1_up_b, name("ff1", "up"), h, ff);
    b.linear(&e.ff1_down_w, &e.ff1_down_b, name("ff1", "down"), ff, h);
    b.norm(&e.norm_attn_w, &e.norm_attn_b, name("norm_attn", nullptr), h);
    b.matrix(&e.attn_q_w, name("attn", "q") + ".weight", {h, a});
    // Keys and values come from one projection, hence twice the attention width.
    b.matrix(&e.attn_kv_w, name("attn", "kv") + ".weight", {h, 2 * a});
    b.linear(&e.attn_out_w, &e.attn_out_b, name("attn", "out"), a, h);
    // Rows are one head wide, not attn_width; max_pos_emb 4 gives 9 of them.
    b.matrix(&e.attn_rel_pos, name("attn", "rel_pos_emb") + ".weight", {s.head_dim, 2 * s.max_pos_emb + 1});
    b.norm(&e.norm_conv_w, &e.norm_conv_b, name("norm_conv", nullptr), h);
    b.conv(&e.pointwise1_w, name("conv", "pointwise1") + ".weight", {1, h, 2 * cw});
    b.vector(&e.pointwise1_b, name("conv", "pointwise1") + ".bias", {2 * cw});
    // The 1 in the middle means each filter sees a single channel.
    b.conv(&e.depthwise_w, name("conv", "depthwise") + ".weight", {s.kernel, 1, cw});
    b.vector(&e.bn.weight, name("conv", "bn") + ".weight", {cw});
    b.vector(&e.bn.bias, name("conv", "bn") + ".bias", {cw});
    b.vector(&e.bn.running_mean, name("conv", "bn") + ".running_mean", {cw});
    b.vector(&e.bn.running_var, name("conv", "bn") + ".running_var", {cw});
    b.conv(&e.pointwise2_w, name("conv", "pointwise2") + ".weight", {1, cw, h});
    b.vector(&e.pointwise2_b, name("conv", "pointwise2") + ".bias", {h});
    b.norm(&e.norm_ff2_w, &e.norm_ff2_b, name("norm_ff2", nullptr), h);
    b.linear(&e.ff2_up_w, &e.ff2_up_b, name("ff2", "up"), h, ff);
    b.linear(&e.ff2_down_w, &e.ff2_down_b, name("ff2", "down"), ff, h);
    b.norm(&e.norm_post_w, &e.norm_post_b, name("norm_post", nullptr), h);
}

}  // namespace sornak::granite_family
