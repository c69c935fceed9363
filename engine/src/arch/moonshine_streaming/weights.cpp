/*
 * Fills a Weights record by asking one TensorBinder for each tensor by name, with the shape that
 * the hyper-parameters imply. The encoder and decoder layers go to moonshine's shared layer
 * binders, once per block. The binder carries its failure state through the whole pass, so the
 * calls need no checks of their own and the status is read at the end.
 */
#include "arch/moonshine_streaming/weights.h"

#include "model/tensor_binder.h"

namespace sornak::moonshine_streaming {

sornak_status bind_weights(ggml_context * weights, const HParams & hp, Weights * out) {
    if (!weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(weights, "moonshine_streaming");
    // The attention width m need not equal d: 8 heads of 40 give 320 whatever enc_d_model is.
    // Widening before the product keeps it out of 32-bit arithmetic.
    const int64_t d = hp.enc_d_model, m = int64_t{hp.enc_n_heads} * hp.enc_head_dim, D = hp.dec_d_model;
    b.vector(&out->comp_log_k, "enc.embedder.comp.log_k", {1});
    b.matrix(&out->embed_w, "enc.embedder.linear.weight", {hp.frame_len, d});
    b.conv(&out->conv1_w, "enc.embedder.conv1.weight", {5, d, 2 * d});
    b.vector(&out->conv1_b, "enc.embedder.conv1.bias", {2 * d});
    b.conv(&out->conv2_w, "enc.embedder.conv2.weight", {5, 2 * d, d});
    b.vector(&out->conv2_b, "enc.embedder.conv2.bias", {d});
    b.vector(&out->enc_final_norm_w, "enc.final_norm.weight", {d});
    // Sized before the loop, which indexes existing blocks; assign also drops blocks left in `out`
    // by an earlier call.
    out->enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers && b.ok(); ++i)
        moonshine::bind_encoder_layer(b, i, d, m, hp.enc_ffn_dim, out->enc_blocks[static_cast<size_t>(i)]);
    b.matrix(&out->pos_emb, "adapter.pos_emb.weight", {d, hp.max_position});
    // Without a projection the handle is left untouched, so it stays null in a fresh Weights.
    if (hp.adapter_has_proj) b.matrix(&out->adapter_proj, "adapter.proj.weight", {d, D});
    b.matrix(&out->token_embd, "dec.token_embd.weight", {D, hp.vocab_size});
    b.vector(&out->dec_final_norm_w, "dec.final_norm.weight", {D});
    b.matrix(&out->lm_head, "dec.lm_head.weight", {D, hp.vocab_size});
    out->dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i)
        moonshine::bind_decoder_layer(b, i, D, hp.dec_ffn_dim, out->dec_blocks[static_cast<size_t>(i)]);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::moonshine_streaming
