/*
 * Looks up the model's tensors by name in a ggml context, checks them against the sizes in the
 * hyperparameters and stores the pointers in the weights struct. Encoder and adaptor come first,
 * then the token embedding, the decoder blocks and the final norm, and a failure ends the load
 * with one status.
 */
#include "arch/moss/weights.h"

#include <string>

#include "core/log.h"
#include "model/block_binding.h"
#include "model/tensor_binder.h"

namespace sornak::moss {
namespace {

constexpr const char * kName = "moss";

// The embedding is also the head, so its type is not checked; its shape is.
bool bind_token_embedding(ggml_context * ctx, const HParams & hp, Weights * w) {
    // ggml_get_tensor returns null for an unknown name, so a missing tensor is reported here.
    w->token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (!w->token_embd) {
        log_message(kLogError, "moss: missing tensor \"dec.token_embd.weight\"");
        return false;
    }
    // ggml puts the fastest-varying dimension first, so this is one row of hidden_size values per
    // token, and unused dimensions are 1.
    const ggml_tensor * t = w->token_embd;
    // A higher rank would break the row lookups of every decoder graph.
    if (t->ne[0] == hp.hidden_size && t->ne[1] == hp.vocab_size && t->ne[2] == 1 && t->ne[3] == 1) return true;
    log_message(kLogError, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(hp.hidden_size), static_cast<long long>(hp.vocab_size));
    return false;
}

}  // namespace

// The pointers belong to `ctx`, which must outlive `w`. On failure `w` may be partly filled and
// should not be used.
sornak_status bind_weights(ggml_context * ctx, const HParams & hp, Weights * w) {
    if (!ctx || !w) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, kName);
    const int64_t d = hp.enc_d_model, h = hp.hidden_size;
    // Shapes are in ggml order: kernel width, input channels, output channels.
    b.conv(&w->conv0_w, "enc.conv.0.weight", {3, hp.num_mel_bins, d});
    b.vector(&w->conv0_b, "enc.conv.0.bias", {d});
    b.conv(&w->conv1_w, "enc.conv.1.weight", {3, d, d});
    b.vector(&w->conv1_b, "enc.conv.1.bias", {d});
    b.vector(&w->pos_emb, "enc.pos_emb.weight", {d, hp.max_source_positions});
    b.norm(&w->final_norm_w, &w->final_norm_b, "enc.final_norm", d);
    bind_audio_encoder_blocks(b, "enc.blocks.", hp.enc_n_layers, d, hp.enc_ffn_dim, false, &w->enc_blocks);
    b.linear(&w->adaptor_fc1_w, &w->adaptor_fc1_b, "adaptor.fc1", hp.adaptor_input_dim, h);
    b.linear(&w->adaptor_fc2_w, &w->adaptor_fc2_b, "adaptor.fc2", h, h);
    b.norm(&w->adaptor_norm_w, &w->adaptor_norm_b, "adaptor.norm_out", h);
    // The binder is asked once for all bindings above instead of after each one.
    if (!b.ok() || !bind_token_embedding(ctx, hp, w)) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const LmBlockShape shape{h, hp.intermediate_size, hp.dec_n_heads, hp.n_kv_heads, hp.head_dim};
    if (!bind_lm_file_blocks(b, kName, "dec.blocks.", hp.dec_n_layers, shape, &w->dec_blocks))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Bound after the earlier check, so the binder has to be asked again before reporting success.
    b.vector(&w->output_norm, "dec.output_norm.weight", {h});
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::moss
