/*
 * Binds tensors by name to the handles of VoxtralWeights, each with a shape worked out from the
 * hyper-parameters. One TensorBinder carries the outcome from call to call, so its state is asked
 * for before the decoder blocks and once more at the end.
 */
#include "arch/voxtral/weights.h"

#include "model/block_binding.h"
#include "model/tensor_binder.h"

namespace sornak::voxtral {

sornak_status bind_weights(ggml_context * ctx, const VoxtralHparams & hp, VoxtralWeights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, "voxtral");
    const int64_t d = hp.enc_d_model, m = hp.num_mel_bins, h = hp.hidden_size;
    b.conv(&w->conv0_w, "enc.conv.0.weight", {3, m, d});
    b.vector(&w->conv0_b, "enc.conv.0.bias", {d});
    b.conv(&w->conv1_w, "enc.conv.1.weight", {3, d, d});
    b.vector(&w->conv1_b, "enc.conv.1.bias", {d});
    b.vector(&w->pos_emb, "enc.pos_emb.weight", {d, hp.max_source_positions});
    b.norm(&w->ln_post_w, &w->ln_post_b, "enc.ln_post", d);
    bind_audio_encoder_blocks(b, "enc.blocks.", hp.enc_n_layers, d, hp.enc_ffn_dim, false, &w->enc_layers);
    b.matrix(&w->proj1_w, "proj.linear_1.weight", {hp.proj_input_dim, h});
    b.matrix(&w->proj2_w, "proj.linear_2.weight", {h, h});
    // Shapes put ggml's innermost dimension first, so this is vocab_size rows of h values.
    b.matrix(&w->token_embd, "dec.token_embd.weight", {h, hp.vocab_size});
    b.matrix(&w->output, "dec.output.weight", {h, hp.vocab_size});
    // The decoder blocks are bound only when everything before them has succeeded.
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    LmBlockShape shape{h, hp.intermediate_size, hp.dec_n_heads, hp.n_kv_heads, hp.head_dim};
    shape.qk_norm = false;
    if (!bind_lm_file_blocks(b, "voxtral", "dec.blocks.", hp.dec_n_layers, shape, &w->dec_layers))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    b.vector(&w->output_norm, "dec.output_norm.weight", {h});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::voxtral
