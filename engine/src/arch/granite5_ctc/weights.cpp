/*
 * Looks up the model's tensors by name and checks them against shapes derived from the
 * hyper-parameters. bind_weights handles the input, CTC and front-end tensors and calls bind_block
 * for each conformer block. One binder is shared throughout and its state gives the final status.
 * The handles point into the given context, so they are usable only while it lives.
 */
#include <cstdio>
#include <string>

#include "arch/granite5_ctc/model.h"
#include "model/tensor_binder.h"

namespace sornak::granite5_ctc {
namespace {

constexpr const char * kName = "granite5_ctc";

// The attention width a is heads × head_dim and need not equal d; attn.out maps it back.
void bind_block(TensorBinder & b, int n, const Granite5CtcHparams & hp, granite_family::EncoderBlockWeights & e) {
    const int64_t d = hp.hidden, a = int64_t{hp.n_heads} * hp.head_dim, f = hp.intermediate;
    const int64_t cw = d * hp.conv_expansion;
    // Block 3 with "ff1.linear1" gives "enc.blocks.3.ff1.linear1". norm, linear and this file's
    // other calls differ: the first two take a stem, the rest a full tensor name.
    const auto name = [n](const char * suffix) {
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, "enc.blocks.%d.", n);
        return std::string(buffer) + suffix;
    };
    b.norm(&e.norm_ff1_w, &e.norm_ff1_b, name("norm_ff1"), d);
    b.linear(&e.ff1_up_w, &e.ff1_up_b, name("ff1.linear1"), d, f);
    b.linear(&e.ff1_down_w, &e.ff1_down_b, name("ff1.linear2"), f, d);
    b.norm(&e.norm_attn_w, &e.norm_attn_b, name("norm_attn"), d);
    b.matrix(&e.attn_q_w, name("attn.q.weight"), {d, a});
    // Keys and values share one matrix, hence twice the attention width.
    b.matrix(&e.attn_kv_w, name("attn.kv.weight"), {d, 2 * a});
    b.linear(&e.attn_out_w, &e.attn_out_b, name("attn.out"), a, d);
    // One row per clamped distance from −P to P: a max_pos_emb of 200 needs 401 rows. Rows are
    // head_dim long, not a.
    b.matrix(&e.attn_rel_pos, name("attn.rel_pos_emb.weight"), {hp.head_dim, 2 * int64_t{hp.max_pos_emb} + 1});
    b.norm(&e.norm_conv_w, &e.norm_conv_b, name("norm_conv"), d);
    // Gives 2 × cw channels while the depthwise step takes cw, so the graph must halve them in
    // between.
    b.linear(&e.pointwise1_w, &e.pointwise1_b, name("conv.pointwise1"), d, 2 * cw);
    b.conv(&e.depthwise_w, name("conv.depthwise.weight"), {hp.conv_kernel_size, 1, cw});
    b.vector(&e.bn.weight, name("conv.bn.weight"), {cw});
    b.vector(&e.bn.bias, name("conv.bn.bias"), {cw});
    b.vector(&e.bn.running_mean, name("conv.bn.running_mean"), {cw});
    b.vector(&e.bn.running_var, name("conv.bn.running_var"), {cw});
    b.linear(&e.pointwise2_w, &e.pointwise2_b, name("conv.pointwise2"), cw, d);
    b.norm(&e.norm_ff2_w, &e.norm_ff2_b, name("norm_ff2"), d);
    b.linear(&e.ff2_up_w, &e.ff2_up_b, name("ff2.linear1"), d, f);
    b.linear(&e.ff2_down_w, &e.ff2_down_b, name("ff2.linear2"), f, d);
    b.norm(&e.norm_post_w, &e.norm_post_b, name("norm_out"), d);
}

}  // namespace

sornak_status bind_weights(ggml_context * ctx, const Granite5CtcHparams & hp, Granite5CtcWeights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    const int64_t d = hp.hidden, v = hp.output_dim;
    b.linear(&w->input_linear_w, &w->input_linear_b, "enc.input_linear", hp.input_dim, d);
    b.linear(&w->ctc_proj_w, &w->ctc_proj_b, "enc.ctc_proj", d, v);
    // The reverse of ctc_proj, taking class-sized vectors back to the hidden width.
    b.linear(&w->ctc_bypass_w, &w->ctc_bypass_b, "enc.ctc_bypass", v, d);
    // Block by block, so that a count the file's tensors do not back allocates nothing.
    w->blocks.clear();
    // The reference from emplace_back is good only until the next one, which may move the vector,
    // so a block is bound in full before another is added.
    for (int n = 0; n < hp.n_layers && b.ok(); ++n) bind_block(b, n, hp, w->blocks.emplace_back());
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 512 points give 257 per mel band.
    b.vector(&w->mel_filterbank, "frontend.mel_filterbank", {hp.n_fft / 2 + 1, hp.n_mels});
    b.vector(&w->window, "frontend.window", {hp.win_length});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::granite5_ctc
