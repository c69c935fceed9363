/*
 * Binds encoder weights by tensor name and expected shape into weight records. Everything goes
 * through a TensorBinder that remembers failure, so the void functions report nothing and their
 * caller must ask ok() afterwards; the overload taking a context makes its own binder and turns
 * ok() into a status.
 */
#include "model/sanm_layer_binding.h"

namespace sornak {
namespace {

void bind_stack(TensorBinder & b, const char * prefix, int32_t count, int64_t m, int64_t f, int64_t k,
                std::vector<SanmLayerWeights> * out) {
    out->clear();
    // Each record is filled before the vector grows again, so its pointer stays valid while in
    // use. If layer 3 is the first to fail, four records remain, the last one incomplete.
    for (int32_t i = 0; i < count && b.ok(); ++i)
        bind_sanm_layer(b, prefix + std::to_string(i), m, m, f, k, &out->emplace_back());
}

}  // namespace

void bind_sanm_layer(TensorBinder & b, const std::string & p, int64_t in, int64_t m, int64_t f, int64_t k,
                     SanmLayerWeights * w) {
    b.norm(&w->norm1_w, &w->norm1_b, p + ".norm_attn", in);
    // One matrix yields all three projections side by side: m = 512 gives 1536 outputs.
    b.linear(&w->qkv_w, &w->qkv_b, p + ".attn.qkv", in, 3 * m);
    b.linear(&w->out_w, &w->out_b, p + ".attn.out", m, m);
    b.conv(&w->fsmn, p + ".attn.fsmn.weight", {k, 1, m});
    b.norm(&w->norm2_w, &w->norm2_b, p + ".norm_ffn", m);
    b.linear(&w->ff1_w, &w->ff1_b, p + ".ffn.fc1", m, f);
    b.linear(&w->ff2_w, &w->ff2_b, p + ".ffn.fc2", f, m);
}

sornak_status bind_sanm_layer(ggml_context * ctx, const char * name, const std::string & prefix, int64_t in, int64_t m,
                              int64_t f, int64_t k, SanmLayerWeights * out) {
    if (!ctx || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    TensorBinder b(ctx, name);
    bind_sanm_layer(b, prefix, in, m, f, k, out);
    return b.ok() ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

void bind_sanm_encoder(TensorBinder & b, int64_t d_input, int64_t m, int64_t f, int64_t k, int32_t n_blocks,
                       int32_t tp_blocks, SanmEncoderWeights * w) {
    bind_sanm_layer(b, "enc.encoders0.0", d_input, m, f, k, &w->first);
    // n_blocks counts the first layer too: 50 means "enc.encoders0.0" plus "enc.encoders.0" to
    // "enc.encoders.48". tp_blocks counts its own stack in full.
    bind_stack(b, "enc.encoders.", n_blocks - 1, m, f, k, &w->main);
    b.norm(&w->after_norm_w, &w->after_norm_b, "enc.after_norm", m);
    bind_stack(b, "enc.tp_encoders.", tp_blocks, m, f, k, &w->tp);
    b.norm(&w->tp_norm_w, &w->tp_norm_b, "enc.tp_norm", m);
}

}  // namespace sornak
