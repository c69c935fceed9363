#include "arch/qwen3_asr/weights.h"

#include <string>

#include "core/log.h"
#include "model/tensor_binder.h"

namespace sornak::qwen3_asr {
namespace {

constexpr const char * kName = "qwen3_asr";

void bind_encoder_block(TensorBinder & b, const std::string & p, int64_t d, int64_t f, EncoderBlock * e) {
    b.norm(&e->norm_attn_w, &e->norm_attn_b, p + "norm_attn", d);
    b.linear(&e->q_w, &e->q_b, p + "attn.q", d, d);
    b.linear(&e->k_w, &e->k_b, p + "attn.k", d, d);
    b.linear(&e->v_w, &e->v_b, p + "attn.v", d, d);
    b.linear(&e->out_w, &e->out_b, p + "attn.out", d, d);
    b.norm(&e->norm_ffn_w, &e->norm_ffn_b, p + "norm_ffn", d);
    b.linear(&e->fc1_w, &e->fc1_b, p + "ffn.fc1", d, f);
    b.linear(&e->fc2_w, &e->fc2_b, p + "ffn.fc2", f, d);
}

void bind_decoder_block(TensorBinder & b, const std::string & p, const Hparams & hp, DecoderBlock * d) {
    const int64_t h = hp.hidden_size, i = hp.intermediate_size, hd = hp.head_dim;
    const int64_t q = hd * hp.dec_n_heads, kv = hd * hp.n_kv_heads;
    LmBlockWeights & l = d->lm;
    b.vector(&l.attn_norm, p + "norm_attn.weight", {h});
    b.vector(&l.ffn_norm, p + "norm_ffn.weight", {h});
    b.matrix(&l.wq, p + "attn.q.weight", {h, q});
    b.matrix(&l.wk, p + "attn.k.weight", {h, kv});
    b.matrix(&l.wv, p + "attn.v.weight", {h, kv});
    b.matrix(&l.wo, p + "attn.o.weight", {q, h});
    b.vector(&l.q_norm, p + "attn.q_norm.weight", {hd});
    b.vector(&l.k_norm, p + "attn.k_norm.weight", {hd});
    b.matrix(&d->gate, p + "ffn.gate.weight", {h, i});
    b.matrix(&d->up, p + "ffn.up.weight", {h, i});
    b.matrix(&l.down, p + "ffn.down.weight", {i, h});
}

// The embedding is also the head, so its type is not checked; its shape is.
bool bind_token_embedding(ggml_context * ctx, const Hparams & hp, Weights * w) {
    w->token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (!w->token_embd) {
        log_message(kLogError, "qwen3_asr: missing tensor \"dec.token_embd.weight\"");
        return false;
    }
    // A higher rank would break the row lookups of every decoder graph.
    const int64_t want[GGML_MAX_DIMS] = {hp.hidden_size, hp.vocab_size, 1, 1};
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (w->token_embd->ne[d] == want[d]) continue;
        log_message(kLogError, "qwen3_asr: dec.token_embd.weight ne[%d]=%lld, expected %lld", d,
                    static_cast<long long>(w->token_embd->ne[d]), static_cast<long long>(want[d]));
        return false;
    }
    return true;
}

}  // namespace

int32_t subsampled_mel_rows(const Hparams & hp) { return conv_out_len(hp.num_mel_bins); }

sornak_status bind_weights(ggml_context * ctx, const Hparams & hp, Weights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    const int64_t ch = hp.downsample_hidden, d = hp.enc_d_model;
    for (int c = 0; c < 3; ++c) {
        const std::string p = "enc.conv." + std::to_string(c) + ".";
        b.conv(&w->conv_w[c], p + "weight", {3, 3, c == 0 ? 1 : ch, ch});
        b.vector(&w->conv_b[c], p + "bias", {ch});
    }
    b.matrix(&w->conv_out_w, "enc.conv_out.weight", {ch * subsampled_mel_rows(hp), d});
    w->enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int l = 0; l < hp.enc_n_layers; ++l)
        bind_encoder_block(b, "enc.blocks." + std::to_string(l) + ".", d, hp.enc_ffn_dim,
                           &w->enc_blocks[static_cast<size_t>(l)]);
    b.norm(&w->ln_post_w, &w->ln_post_b, "enc.ln_post", d);
    b.linear(&w->proj1_w, &w->proj1_b, "enc.proj1", d, d);
    b.linear(&w->proj2_w, &w->proj2_b, "enc.proj2", d, hp.output_dim);
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!bind_token_embedding(ctx, hp, w)) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    w->dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        DecoderBlock & blk = w->dec_blocks[static_cast<size_t>(l)];
        bind_decoder_block(b, "dec.blocks." + std::to_string(l) + ".", hp, &blk);
        if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        if (blk.gate->type != blk.up->type) {
            log_message(kLogError, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", l,
                        static_cast<int>(blk.gate->type), static_cast<int>(blk.up->type));
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    b.vector(&w->output_norm, "dec.output_norm.weight", {hp.hidden_size});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::qwen3_asr
