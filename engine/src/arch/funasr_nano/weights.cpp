/*
 * Resolves the model's tensors by name in a ggml context and stores their handles in
 * FunAsrNanoWeights, taking the expected sizes from the hyper-parameters. bind_weights goes
 * through encoder, adaptor, token embedding, decoder blocks and output norm, and returns at the
 * first of these stages that fails, so after an error the struct may be partly filled.
 */
#include "arch/funasr_nano/weights.h"

#include "model/block_binding.h"
#include "model/sanm_layer_binding.h"
#include "model/tensor_binder.h"

namespace sornak::funasr_nano {
namespace {

constexpr const char * kName = "funasr_nano";

void bind_encoder_and_adaptor(TensorBinder & b, const FunAsrNanoHparams & hp, FunAsrNanoWeights * w) {
    const int64_t m = hp.enc_d_model, l = hp.ad_llm_dim;
    bind_sanm_encoder(b, hp.enc_d_input, m, hp.enc_d_ff, hp.enc_kernel_size, hp.enc_n_blocks, hp.enc_tp_blocks,
                      &w->encoder);
    // The two layers change the width from ad_encoder_dim through ad_pre_ffn_dim to ad_llm_dim,
    // the width at which the adaptor blocks then work.
    b.linear(&w->linear1_w, &w->linear1_b, "adaptor.linear1", hp.ad_encoder_dim, hp.ad_pre_ffn_dim);
    b.linear(&w->linear2_w, &w->linear2_b, "adaptor.linear2", hp.ad_pre_ffn_dim, l);
    bind_audio_encoder_blocks(b, "adaptor.blocks.", hp.ad_n_blocks, l, hp.ad_block_ffn_dim, true, &w->adaptor);
}

}  // namespace

sornak_status bind_encoder_layer(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t d_model,
                                 int64_t d_ff, int64_t kernel, SanmLayerWeights * out) {
    return bind_sanm_layer(ctx, kName, prefix, in, d_model, d_ff, kernel, out);
}

sornak_status bind_weights(ggml_context * ctx, const FunAsrNanoHparams & hp, FunAsrNanoWeights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    bind_encoder_and_adaptor(b, hp, w);
    // The call above returns nothing; the binder keeps its failures, and they are asked for once
    // here.
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    w->token_embd = bind_token_embedding(ctx, hp.hidden_size, hp.vocab_size, kName);
    if (!w->token_embd) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const LmBlockShape shape{hp.hidden_size, hp.intermediate_size, hp.dec_n_heads, hp.n_kv_heads, hp.head_dim};
    if (!bind_lm_file_blocks(b, kName, "dec.layers.", hp.dec_n_layers, shape, &w->dec_layers))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    b.vector(&w->output_norm, "dec.output_norm.weight", {hp.hidden_size});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::funasr_nano
