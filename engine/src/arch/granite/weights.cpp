/*
 * Looks up the model's tensors by name in a ggml context and stores their pointers, checking each
 * against a shape worked out from the hyperparameters. One binder is passed through the encoder,
 * projector and decoder in turn and carries the success state. The block helpers only form names
 * and shapes and report nothing themselves, so the loops test that state before each new block and
 * the last line turns it into the returned status.
 */
#include "arch/granite/weights.h"

#include <cstdio>
#include <string>

#include "core/log.h"
#include "granite/encoder_block_binding.h"
#include "model/tensor_binder.h"

namespace sornak::granite {
namespace {

constexpr const char * kName = "granite";

// The format must hold exactly one %d. Only the formatted prefix is bound by the 128-byte buffer,
// since the suffix is appended afterwards: block 3 with "attn.q.weight" gives
// "dec.blocks.3.attn.q.weight".
std::string indexed(const char * format, int i, const char * suffix) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, i);
    return std::string(buffer) + suffix;
}

void bind_encoder_block(TensorBinder & b, int n, const GraniteHparams & hp, EncoderBlock & e) {
    granite_family::EncoderBlockShape s;
    s.hidden = hp.enc_hidden;
    // One factor is widened first so that the product is formed in 64 bits; 8 heads of 128 would
    // give 1024.
    s.attn_width = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
    s.ff = s.hidden * hp.enc_ff_mult;
    s.conv_width = s.hidden * hp.enc_conv_expansion;
    s.head_dim = hp.enc_head_dim;
    s.max_pos_emb = hp.enc_max_pos_emb;
    s.kernel = hp.enc_conv_kernel;
    granite_family::bind_encoder_block(b, indexed("enc.blocks.%d.", n, ""), '.', s, e);
}

void bind_projector_block(TensorBinder & b, int n, const GraniteHparams & hp, ProjectorBlock & p) {
    const int64_t w = hp.prj_hidden, e = hp.prj_encoder_hidden, i = hp.prj_intermediate;
    const auto name = [n](const char * suffix) { return indexed("proj.qformer.blocks.%d.", n, suffix); };
    b.linear(&p.self_q_w, &p.self_q_b, name("self_attn.q"), w, w);
    b.linear(&p.self_k_w, &p.self_k_b, name("self_attn.k"), w, w);
    b.linear(&p.self_v_w, &p.self_v_b, name("self_attn.v"), w, w);
    b.linear(&p.self_out_w, &p.self_out_b, name("self_attn.out"), w, w);
    b.norm(&p.norm_self_w, &p.norm_self_b, name("norm_self_attn"), w);
    b.linear(&p.cross_q_w, &p.cross_q_b, name("cross_attn.q"), w, w);
    // Keys and values read the encoder's output, so they map its width e to w, where they can meet
    // queries made from the projector's own state.
    b.linear(&p.cross_k_w, &p.cross_k_b, name("cross_attn.k"), e, w);
    b.linear(&p.cross_v_w, &p.cross_v_b, name("cross_attn.v"), e, w);
    b.linear(&p.cross_out_w, &p.cross_out_b, name("cross_attn.out"), w, w);
    b.norm(&p.norm_cross_w, &p.norm_cross_b, name("norm_cross_attn"), w);
    b.linear(&p.ffn_up_w, &p.ffn_up_b, name("ffn.up"), w, i);
    b.linear(&p.ffn_down_w, &p.ffn_down_b, name("ffn.down"), i, w);
    b.norm(&p.norm_ffn_w, &p.norm_ffn_b, name("norm_ffn"), w);
}

void bind_decoder_block(TensorBinder & b, int n, const GraniteHparams & hp, DecoderBlock & d) {
    const int64_t h = hp.hidden_size, i = hp.intermediate_size;
    // Keys and values may have fewer heads than queries. With 32 query heads, 8 key/value heads
    // and a head size of 64, q is 2048 and kv is 512. Shapes list the input width first, as ggml
    // orders dimensions.
    const int64_t q = int64_t{hp.dec_n_heads} * hp.head_dim, kv = int64_t{hp.n_kv_heads} * hp.head_dim;
    const auto name = [n](const char * suffix) { return indexed("dec.blocks.%d.", n, suffix); };
    LmBlockWeights & l = d.lm;
    b.vector(&l.attn_norm, name("norm_attn.weight"), {h});
    b.vector(&l.ffn_norm, name("norm_ffn.weight"), {h});
    b.matrix(&l.wq, name("attn.q.weight"), {h, q});
    b.matrix(&l.wk, name("attn.k.weight"), {h, kv});
    b.matrix(&l.wv, name("attn.v.weight"), {h, kv});
    b.matrix(&l.wo, name("attn.o.weight"), {q, h});
    b.matrix(&d.gate, name("ffn.gate.weight"), {h, i});
    b.matrix(&d.up, name("ffn.up.weight"), {h, i});
    b.matrix(&l.down, name("ffn.down.weight"), {i, h});
}

}  // namespace

sornak_status bind_weights(ggml_context * ctx, const GraniteHparams & hp, GraniteWeights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    const int64_t h = hp.enc_hidden, p = hp.prj_hidden, d = hp.hidden_size, v = hp.vocab_size;
    b.linear(&w->input_linear_w, &w->input_linear_b, "enc.input_linear", hp.enc_input_dim, h);
    b.linear(&w->ctc_proj_w, &w->ctc_proj_b, "enc.ctc_proj", h, hp.enc_output_dim);
    b.linear(&w->ctc_bypass_w, &w->ctc_bypass_b, "enc.ctc_bypass", hp.enc_output_dim, h);
    // Block by block, so that a count the file's tensors do not back allocates nothing.
    w->enc_blocks.clear();
    // The new element's reference is used only within this call, so it does not matter that the
    // vector may move its elements when it grows.
    for (int n = 0; n < hp.enc_n_layers && b.ok(); ++n) bind_encoder_block(b, n, hp, w->enc_blocks.emplace_back());
    b.matrix(&w->query, "proj.query", {p, kStoredQueries, 1});
    b.linear(&w->proj_linear_w, &w->proj_linear_b, "proj.linear", p, d);
    b.norm(&w->final_norm_w, &w->final_norm_b, "proj.qformer.final_norm", p);
    w->prj_blocks.clear();
    for (int n = 0; n < hp.prj_n_layers && b.ok(); ++n) bind_projector_block(b, n, hp, w->prj_blocks.emplace_back());
    b.matrix(&w->token_embd, "dec.token_embd.weight", {d, v});
    w->dec_blocks.clear();
    for (int n = 0; n < hp.dec_n_layers && b.ok(); ++n) {
        DecoderBlock & blk = w->dec_blocks.emplace_back();
        bind_decoder_block(b, n, hp, blk);
        // The binder's state is tested first because the two pointers can be followed only after a
        // successful bind.
        if (b.ok() && blk.gate->type != blk.up->type) {
            log_message(kLogError, "granite: ffn gate/up dtype mismatch at dec layer %d", n);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    b.vector(&w->output_norm, "dec.output_norm.weight", {d});
    // Cleared explicitly so that binding a tied model into a reused struct does not keep an
    // earlier output matrix.
    w->output = nullptr;
    if (!hp.tie_word_embeddings) b.matrix(&w->output, "dec.output.weight", {d, v});
    // Failures of the calls outside the loops are not tested where they happen and surface here.
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::granite
