/*
 * Fills a CanaryWeights with handles to the named tensors of a ggml context, checking their shapes
 * against the hyper-parameters. One TensorBinder runs through the whole binding and remembers
 * failure, so its state is tested at a few points and again at the end. The token embedding is
 * looked up beside the binder and reports its own errors. Only pointers are stored, so the context
 * has to outlive the result.
 */
#include "arch/canary/weights.h"

#include <string>

#include "core/log.h"
#include "model/tensor_binder.h"

namespace sornak::canary {
namespace {

constexpr const char * kName = "canary";

// Looked up without a type check: any storage type the row lookup reads.
ggml_tensor * token_embedding(ggml_context * ctx, const CanaryHParams & hp) {
    ggml_tensor * t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (!t) {
        log_message(kLogError, "canary: missing tensor \"dec.embed.token.weight\"");
        return nullptr;
    }
    // ggml sets unused dimensions to 1, so testing ne[2] and ne[3] demands a plain matrix. ne[0]
    // is the row length, which gives one row of dec_d_model values per token.
    if (t->ne[0] != hp.dec_d_model || t->ne[1] != hp.vocab_size || t->ne[2] != 1 || t->ne[3] != 1) {
        log_message(kLogError, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                    static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                    static_cast<long long>(hp.dec_d_model), static_cast<long long>(hp.vocab_size));
        return nullptr;
    }
    return t;
}

// For index 3 the prefix is "dec.layer.3.", so the first query projection is looked up under
// "dec.layer.3.self_attn.q". Each call fills a weight and bias pair.
void bind_layer(TensorBinder & b, const CanaryHParams & hp, int index, DecoderLayerWeights & l) {
    const int64_t D = hp.dec_d_model, F = hp.dec_d_ff;
    const std::string p = "dec.layer." + std::to_string(index) + ".";
    b.norm(&l.norm1_w, &l.norm1_b, p + "norm1", D);
    b.linear(&l.self_q_w, &l.self_q_b, p + "self_attn.q", D, D);
    b.linear(&l.self_k_w, &l.self_k_b, p + "self_attn.k", D, D);
    b.linear(&l.self_v_w, &l.self_v_b, p + "self_attn.v", D, D);
    b.linear(&l.self_o_w, &l.self_o_b, p + "self_attn.o", D, D);
    b.norm(&l.norm2_w, &l.norm2_b, p + "norm2", D);
    b.linear(&l.cross_q_w, &l.cross_q_b, p + "cross_attn.q", D, D);
    b.linear(&l.cross_k_w, &l.cross_k_b, p + "cross_attn.k", D, D);
    b.linear(&l.cross_v_w, &l.cross_v_b, p + "cross_attn.v", D, D);
    b.linear(&l.cross_o_w, &l.cross_o_b, p + "cross_attn.o", D, D);
    b.norm(&l.norm3_w, &l.norm3_b, p + "norm3", D);
    b.linear(&l.ffn_up_w, &l.ffn_up_b, p + "ffn.up", D, F);
    b.linear(&l.ffn_down_w, &l.ffn_down_b, p + "ffn.down", F, D);
}

}  // namespace

// On an error `out` may be partly filled, so its handles are usable only after OK.
sornak_status bind_weights(ggml_context * weights, const CanaryHParams & hp, CanaryWeights * out) {
    if (!weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(weights, kName);
    fastconformer::bind_encoder(b, encoder_hparams(hp), &out->encoder);
    const int64_t D = hp.dec_d_model;
    if (hp.encoder_decoder_proj) b.linear(&out->enc_proj_w, &out->enc_proj_b, "enc.proj", hp.enc_d_model, D);
    // Tested here because the embedding lookup doesn't go through the binder and would otherwise
    // run after a failure.
    if (!b.ok()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    out->dec_token_emb = token_embedding(weights, hp);
    if (!out->dec_token_emb) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    b.vector(&out->dec_pos_table, "dec.embed.pos_enc", {D, hp.max_position});
    b.norm(&out->dec_embed_norm_w, &out->dec_embed_norm_b, "dec.embed.norm", D);
    // A negative count is clamped before the cast, which would turn -1 into a huge size. Assigning
    // also clears handles from an earlier binding.
    out->layers.assign(static_cast<size_t>(hp.dec_n_layers > 0 ? hp.dec_n_layers : 0), {});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i) bind_layer(b, hp, i, out->layers[i]);
    b.norm(&out->dec_norm_w, &out->dec_norm_b, "dec.norm", D);
    b.linear(&out->dec_head_w, &out->dec_head_b, "dec.head", D, hp.vocab_size);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::canary
