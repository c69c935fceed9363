/*
 * Connects the named tensors of a loaded model to the handles the graph builders use, checking
 * shapes against the hyper-parameters. One TensorBinder carries the error state through the
 * encoder, the projection and the decoder blocks, so the outcome is read from it once at the end.
 */
#include "arch/canary_qwen/weights.h"

#include <string>

#include "model/tensor_binder.h"

namespace sornak::canary_qwen {
namespace {

void bind_block(TensorBinder & b, const CanaryQwenHParams & hp, int index, DecoderBlockWeights & l) {
    // G is the total width of the key and value heads, which may be smaller than H when heads are
    // shared: 2 heads of 64 give 128.
    const int64_t H = hp.hidden_size, I = hp.intermediate_size, G = int64_t{hp.n_kv_heads} * hp.head_dim;
    const std::string p = "dec.blocks." + std::to_string(index) + ".";
    b.vector(&l.lm.attn_norm, p + "norm_attn.weight", {H});
    b.vector(&l.lm.ffn_norm, p + "norm_ffn.weight", {H});
    b.matrix(&l.lm.wq, p + "attn.q.weight", {H, H});
    b.matrix(&l.lm.wk, p + "attn.k.weight", {H, G});
    b.matrix(&l.lm.wv, p + "attn.v.weight", {H, G});
    b.matrix(&l.lm.wo, p + "attn.o.weight", {H, H});
    b.vector(&l.lm.q_norm, p + "attn.q_norm.weight", {hp.head_dim});
    b.vector(&l.lm.k_norm, p + "attn.k_norm.weight", {hp.head_dim});
    b.matrix(&l.gate, p + "ffn.gate.weight", {H, I});
    b.matrix(&l.up, p + "ffn.up.weight", {H, I});
    b.matrix(&l.lm.down, p + "ffn.down.weight", {I, H});
}

}  // namespace

sornak_status bind_weights(ggml_context * weights, const CanaryQwenHParams & hp, CanaryQwenWeights * out) {
    if (!weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(weights, "canary_qwen");
    fastconformer::bind_encoder(b, encoder_hparams(hp), &out->encoder);
    const int64_t H = hp.hidden_size;
    b.linear(&out->proj_w, &out->proj_b, "enc.proj", hp.enc_d_model, hp.output_dim);
    b.matrix(&out->token_embd, "dec.token_embd.weight", {H, hp.vocab_size});
    b.vector(&out->output_norm, "dec.output_norm.weight", {H});
    // A negative layer count becomes zero, since the cast to size_t would otherwise ask for a huge
    // vector.
    out->blocks.assign(static_cast<size_t>(hp.dec_n_layers > 0 ? hp.dec_n_layers : 0), {});
    // Stops at the first block with a failed tensor, leaving later blocks with null handles.
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i) bind_block(b, hp, i, out->blocks[static_cast<size_t>(i)]);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::canary_qwen
