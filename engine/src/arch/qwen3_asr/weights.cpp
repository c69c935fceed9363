#include "arch/qwen3_asr/weights.h"

#include <string>

#include "core/log.h"
#include "model/lm_block_binding.h"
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
    w->token_embd = bind_token_embedding(ctx, hp.hidden_size, hp.vocab_size, kName);
    if (!w->token_embd) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const LmHparams lm = lm_hparams(hp);
    w->dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        DecoderBlock & blk = w->dec_blocks[static_cast<size_t>(l)];
        bind_lm_file_block(b, "dec.blocks." + std::to_string(l) + ".", lm, hp.hidden_size, hp.intermediate_size, &blk);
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
