/*
 * Looks up the model's tensors by name in the metadata context and stores their handles in
 * Weights, with the expected shapes derived from the hyper-parameters. The audio encoder comes
 * first, then the token embedding, then the decoder blocks and output norm. One binder serves the
 * whole sequence and its state is tested after a group of calls, not after each one.
 */
#include "arch/qwen3_asr/weights.h"

#include <string>

#include "model/block_binding.h"
#include "model/tensor_binder.h"

namespace sornak::qwen3_asr {
namespace {

constexpr const char * kName = "qwen3_asr";

}  // namespace

int32_t subsampled_mel_rows(const Hparams & hp) { return conv_out_len(hp.num_mel_bins); }

sornak_status bind_weights(ggml_context * ctx, const Hparams & hp, Weights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    const int64_t ch = hp.downsample_hidden, d = hp.enc_d_model;
    for (int c = 0; c < 3; ++c) {
        const std::string p = "enc.conv." + std::to_string(c) + ".";
        // Only the first kernel has a single input channel; the later two take the ch channels the
        // one before produced.
        b.conv(&w->conv_w[c], p + "weight", {3, 3, c == 0 ? 1 : ch, ch});
        b.vector(&w->conv_b[c], p + "bias", {ch});
    }
    b.matrix(&w->conv_out_w, "enc.conv_out.weight", {ch * subsampled_mel_rows(hp), d});
    bind_audio_encoder_blocks(b, "enc.blocks.", hp.enc_n_layers, d, hp.enc_ffn_dim, true, &w->enc_blocks);
    b.norm(&w->ln_post_w, &w->ln_post_b, "enc.ln_post", d);
    b.linear(&w->proj1_w, &w->proj1_b, "enc.proj1", d, d);
    b.linear(&w->proj2_w, &w->proj2_b, "enc.proj2", d, hp.output_dim);
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // This call takes the context and not the binder, so its failure shows as a null handle and
    // needs its own test.
    w->token_embd = bind_token_embedding(ctx, hp.hidden_size, hp.vocab_size, kName);
    if (!w->token_embd) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const LmBlockShape shape{hp.hidden_size, hp.intermediate_size, hp.dec_n_heads, hp.n_kv_heads, hp.head_dim};
    if (!bind_lm_file_blocks(b, kName, "dec.blocks.", hp.dec_n_layers, shape, &w->dec_blocks))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    b.vector(&w->output_norm, "dec.output_norm.weight", {hp.hidden_size});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::qwen3_asr
