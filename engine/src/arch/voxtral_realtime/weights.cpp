/*
 * Finds a model's weight tensors by name through one TensorBinder, which holds each to the shape
 * the hyper-parameters give, and stores the handles in Weights. The binder's ok() state carries a
 * failure from step to step: both layer loops stop on it, and it is tested after each group of
 * tensors. A failure ends in a load error with the handles bound so far still in the output, so
 * the result is usable only on OK.
 */
#include "arch/voxtral_realtime/weights.h"

#include <string>

#include "core/log.h"
#include "model/block_binding.h"
#include "model/tensor_binder.h"

namespace sornak::voxtral_realtime {
namespace {

constexpr const char * kName = "voxtral_realtime";

// Heads times head size need not equal d: the query, key and value matrices map d to ne and the
// output matrix maps back. With 4 heads of 8 and d = 24, q_w is [24, 32] and out_w is [32, 24].
bool bind_encoder_layers(TensorBinder & b, const Hparams & hp, std::vector<EncoderLayer> * layers) {
    const int64_t d = hp.enc_d_model, ne = int64_t{hp.enc_n_heads} * hp.enc_head_dim, f = hp.enc_ffn_dim;
    layers->assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int32_t i = 0; i < hp.enc_n_layers && b.ok(); ++i) {
        EncoderLayer & l = (*layers)[static_cast<size_t>(i)];
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        b.vector(&l.norm_attn, p + "norm_attn.weight", {d});
        b.matrix(&l.q_w, p + "attn.q.weight", {d, ne});
        b.vector(&l.q_b, p + "attn.q.bias", {ne});
        b.matrix(&l.k_w, p + "attn.k.weight", {d, ne});
        b.matrix(&l.v_w, p + "attn.v.weight", {d, ne});
        b.vector(&l.v_b, p + "attn.v.bias", {ne});
        b.matrix(&l.out_w, p + "attn.out.weight", {ne, d});
        b.vector(&l.out_b, p + "attn.out.bias", {d});
        b.vector(&l.norm_ffn, p + "norm_ffn.weight", {d});
        b.matrix(&l.gate_w, p + "ffn.gate.weight", {d, f});
        b.matrix(&l.up_w, p + "ffn.up.weight", {d, f});
        b.matrix(&l.down_w, p + "ffn.down.weight", {f, d});
        b.vector(&l.down_b, p + "ffn.down.bias", {d});
        // ok() comes first because a failed bind may leave these handles null. Gate and up pass
        // their shape checks separately, so only this test ties their types together.
        if (b.ok() && l.gate_w->type != l.up_w->type) {
            log_message(kLogError, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
            b.fail();
        }
    }
    return b.ok();
}

}  // namespace

sornak_status bind_weights(ggml_context * ctx, const Hparams & hp, Weights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    const int64_t d = hp.enc_d_model, m = hp.num_mel_bins, h = hp.hidden_size;
    b.conv(&w->conv0_w, "enc.conv.0.weight", {3, m, d});
    b.vector(&w->conv0_b, "enc.conv.0.bias", {d});
    b.conv(&w->conv1_w, "enc.conv.1.weight", {3, d, d});
    b.vector(&w->conv1_b, "enc.conv.1.bias", {d});
    b.vector(&w->enc_norm, "enc.final_norm.weight", {d});
    if (!b.ok() || !bind_encoder_layers(b, hp, &w->enc_layers)) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    b.matrix(&w->proj1_w, "proj.linear_1.weight", {hp.proj_input_dim, h});
    b.matrix(&w->proj2_w, "proj.linear_2.weight", {h, h});
    b.matrix(&w->token_embd, "dec.token_embd.weight", {h, hp.vocab_size});
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    LmBlockShape shape{h, hp.intermediate_size, hp.dec_n_heads, hp.n_kv_heads, hp.head_dim};
    shape.qk_norm = false;
    // A layer's time conditioning is bound with it, before its gate/up check.
    w->dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
    // Sized like dec_layers, so that index i names the same decoder layer in both vectors.
    w->ada.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int32_t i = 0; i < hp.dec_n_layers && b.ok(); ++i) {
        LmFileBlock & blk = w->dec_layers[static_cast<size_t>(i)];
        AdaLayer & ada = w->ada[static_cast<size_t>(i)];
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        bind_lm_file_block(b, p, shape, &blk);
        b.matrix(&ada.linear_1, p + "ada.linear_1.weight", {h, hp.ada_hidden});
        b.matrix(&ada.linear_2, p + "ada.linear_2.weight", {hp.ada_hidden, h});
        if (b.ok() && blk.gate->type != blk.up->type) {
            log_message(kLogError, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
            b.fail();
        }
    }
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    b.vector(&w->output_norm, "dec.output_norm.weight", {h});
    // One value for every two time-embedding dimensions: a time_embed_dim of 8 needs a vector of
    // 4.
    b.vector(&w->inv_freq, "dec.time_embed.inv_freq", {hp.time_embed_dim / 2});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::voxtral_realtime
