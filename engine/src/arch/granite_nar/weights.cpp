/*
 * Fills the weight struct with tensors looked up by name, checking each against a shape worked out
 * from the hyper-parameters. One TensorBinder goes through encoder, projector and language model
 * in turn and carries any failure along: the block loops stop on it, and the end of bind_weights
 * turns it into the status. check_geometry has to come first because the query shape divides by
 * the downsample rate.
 */
#include "arch/granite_nar/weights.h"

#include <string>

#include "granite/encoder_block_binding.h"
#include "model/block_binding.h"
#include "model/tensor_binder.h"

namespace sornak::granite_nar {
namespace {

constexpr const char * kName = "granite_nar";
// Element types accepted for the projector's query and position tables.
constexpr int32_t kFloatTables[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

std::string indexed(const char * prefix, int i, const char * suffix) {
    return std::string(prefix) + std::to_string(i) + "." + suffix;
}

void bind_encoder_block(TensorBinder & b, int n, const GraniteNarHparams & hp, EncoderBlock & e) {
    granite_family::EncoderBlockShape s;
    s.hidden = hp.enc_hidden;
    // Heads times head width, kept apart from hidden because nothing here makes them equal; 8
    // heads of 128 give 1024.
    s.attn_width = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
    s.ff = s.hidden * hp.enc_ff_mult;
    s.conv_width = s.hidden * hp.enc_conv_expansion;
    s.head_dim = hp.enc_head_dim;
    s.max_pos_emb = hp.enc_max_pos_emb;
    s.kernel = hp.enc_conv_kernel;
    // The empty suffix leaves a prefix that ends in a dot, such as "enc.blocks.3.".
    granite_family::bind_encoder_block(b, indexed("enc.blocks.", n, ""), '_', s, e);
}

void bind_projector_block(TensorBinder & b, int n, const GraniteNarHparams & hp, ProjectorBlock & p) {
    const int64_t w = hp.prj_hidden, m = w * hp.prj_mlp_ratio;
    const auto name = [n](const char * suffix) { return indexed("prj.blocks.", n, suffix); };
    b.norm(&p.norm_attn_w, &p.norm_attn_b, name("norm_attn"), w);
    b.linear(&p.q_w, &p.q_b, name("cross_attn_q"), w, w);
    b.linear(&p.k_w, &p.k_b, name("cross_attn_k"), w, w);
    b.linear(&p.v_w, &p.v_b, name("cross_attn_v"), w, w);
    b.linear(&p.o_w, &p.o_b, name("cross_attn_o"), w, w);
    b.norm(&p.norm_ffn_w, &p.norm_ffn_b, name("norm_ffn"), w);
    b.linear(&p.fc1_w, &p.fc1_b, name("ffn_fc1"), w, m);
    b.linear(&p.fc2_w, &p.fc2_b, name("ffn_fc2"), m, w);
}

// Calls check_tensor directly to pass its own type list, so it has to honour and report the
// binder's state itself. Without fail() a missing table would leave a null slot behind an OK
// status.
void bind_table(TensorBinder & b, ggml_context * ctx, ggml_tensor ** slot, const char * name,
                std::initializer_list<int64_t> ne) {
    if (!b.ok()) return;
    *slot = check_tensor(ctx, name, kFloatTables, std::size(kFloatTables), ne.begin(), ne.size(), kName);
    if (!*slot) b.fail();
}

}  // namespace

sornak_status bind_weights(ggml_context * ctx, const GraniteNarHparams & hp, GraniteNarWeights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    const int64_t h = hp.enc_hidden, ph = hp.prj_hidden, d = hp.dec_hidden, v = hp.dec_vocab_size;
    const int64_t n_captures = static_cast<int64_t>(hp.layer_indices.size());
    b.linear(&w->input_linear_w, &w->input_linear_b, "enc.input_linear", hp.enc_input_dim, h);
    b.linear(&w->ctc_proj_w, &w->ctc_proj_b, "enc.ctc_proj", h, hp.enc_output_dim);
    b.linear(&w->ctc_bypass_w, &w->ctc_bypass_b, "enc.ctc_bypass", hp.enc_output_dim, h);
    // Both stay null for a file without BPE classes, even when w was bound before.
    w->ctc_bpe_w = w->ctc_bpe_b = nullptr;
    if (hp.bpe_output_dim > 0) b.linear(&w->ctc_bpe_w, &w->ctc_bpe_b, "enc.ctc_bpe", h, hp.bpe_output_dim);
    // Block by block, so that a count the file's tensors do not back allocates nothing.
    w->enc_blocks.clear();
    // The reference from emplace_back is used up before the next call can move the vector's
    // elements.
    for (int n = 0; n < hp.enc_n_layers && b.ok(); ++n) bind_encoder_block(b, n, hp, w->enc_blocks.emplace_back());
    // The captured layers lie side by side in each input row: 4 captures of width 1024 make 4096.
    b.linear(&w->layer_projector_w, &w->layer_projector_b, "prj.layer_projector", hp.prj_encoder_dim * n_captures, ph);
    b.norm(&w->out_norm_w, &w->out_norm_b, "prj.out_norm", ph);
    b.linear(&w->out_linear_w, &w->out_linear_b, "prj.out_linear", ph, hp.prj_llm_dim);
    // One row per query of a window, so a block of 15 at rate 5 has 3.
    bind_table(b, ctx, &w->query, "prj.query", {ph, hp.prj_block_size / hp.prj_downsample_rate, 1});
    bind_table(b, ctx, &w->window_positions, "prj.window_positions", {ph, hp.prj_block_size, 1});
    // Sized in full before the loop, because the binder is given addresses of elements and growth
    // would move them.
    w->layer_norm_w.assign(static_cast<size_t>(n_captures), nullptr);
    w->layer_norm_b.assign(static_cast<size_t>(n_captures), nullptr);
    for (size_t n = 0; n < w->layer_norm_w.size(); ++n)
        b.norm(&w->layer_norm_w[n], &w->layer_norm_b[n], "prj.layer_norms." + std::to_string(n), hp.prj_encoder_dim);
    w->prj_blocks.clear();
    for (int n = 0; n < hp.prj_n_layers && b.ok(); ++n) bind_projector_block(b, n, hp, w->prj_blocks.emplace_back());
    b.matrix(&w->token_embd, "dec.token_embd.weight", {d, v});
    LmBlockShape lm;
    lm.hidden = d;
    lm.intermediate = hp.dec_intermediate;
    lm.n_heads = hp.dec_n_heads;
    lm.n_kv_heads = hp.dec_n_kv_heads;
    lm.head_dim = hp.dec_head_dim;
    lm.qk_norm = false;
    w->dec_blocks.clear();
    // Skipped after an earlier failure, which the last line then reports.
    if (b.ok() && !bind_lm_file_blocks(b, kName, "dec.blocks.", hp.dec_n_layers, lm, &w->dec_blocks))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    b.vector(&w->output_norm, "dec.output_norm.weight", {d});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::granite_nar
