// The weights the load derives from the file's: folded batch norms, the query bias fused into the
// positional biases, and F32 copies of F16 pointwise weights on a CPU primary.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <utility>
#include <vector>

#include "arch/cohere/model.h"
#include "core/log.h"
#include "fastconformer/weights.h"

namespace sornak::cohere {

// Replaces some of the encoder's weights with derived ones once the file's tensors hold their
// data. Each step reads the encoder blocks, puts its new tensors in storage owned by the model
// (folded, fused or promoted), and returns a status. Fusing repoints the block handles to its own
// tensors, so graphs built later pick up the new values without knowing of the change.
sornak_status fold_batch_norm(CohereModel & m) {
    return fastconformer::fold_conv_batch_norm(m.weights.encoder.blocks, m.hparams.enc_d_model,
                                               m.backends.backends.back(), &m.folded);
}

sornak_status fuse_q_bias(CohereModel & m) {
    std::vector<fastconformer::EncoderBlockWeights> & blocks = m.weights.encoder.blocks;
    if (blocks.empty()) return SORNAK_STATUS_OK;
    // Room for two tensor headers per block plus a small reserve. The final true means no data is
    // allocated in the context; the backend buffer below holds it.
    const ggml_init_params params{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (!ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> fused;
    for (const fastconformer::EncoderBlockWeights & b : blocks) {
        const ggml_tensor * u = b.layer.pos_bias_u;
        const ggml_tensor * v = b.layer.pos_bias_v;
        ggml_tensor * u2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, u->ne[0], u->ne[1]);
        ggml_tensor * v2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, v->ne[0], v->ne[1]);
        // The copies keep the file's names, so a lookup or log by name reads the same as before.
        ggml_set_name(u2, u->name);
        ggml_set_name(v2, v->name);
        fused.emplace_back(u2, v2);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, m.backends.primary);
    if (!buffer) {
        ggml_free(ctx);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Each bias is moved as one flat run of enc_d_model floats whatever its two dimensions are, so
    // their product has to equal enc_d_model and the data has to be F32.
    const size_t n = static_cast<size_t>(m.hparams.enc_d_model);
    std::vector<float> bq(n), u(n), v(n);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ConformerBlockWeights & w = blocks[i].layer;
        ggml_backend_tensor_get(w.linear_q_b, bq.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(w.pos_bias_u, u.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(w.pos_bias_v, v.data(), 0, n * sizeof(float));
        for (size_t c = 0; c < n; ++c) {
            // Attention adds the bias to the query, (Wx + b) + u, which equals Wx + (b + u). With
            // b = 0.5 and u = 0.25 the stored value is 0.75.
            u[c] += bq[c];
            v[c] += bq[c];
        }
        ggml_backend_tensor_set(fused[i].first, u.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(fused[i].second, v.data(), 0, n * sizeof(float));
        w.pos_bias_u = fused[i].first;
        w.pos_bias_v = fused[i].second;
        // The handle must be cleared: a graph that still added the query bias would count it
        // twice.
        w.linear_q_b = nullptr;
    }
    // Context and buffer pass to the model here, and must live as long as the block handles that
    // now point into them.
    m.fused.ctx = ctx;
    m.fused.buffer = buffer;
    log_message(kLogInfo, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", blocks.size());
    return SORNAK_STATUS_OK;
}

sornak_status promote_pointwise_weights(CohereModel & m) {
    const std::vector<PromotionEntry> pointwise = fastconformer::pointwise_f16(m.weights.encoder.blocks);
    return promote_pointwise_conv_f32(&m.backends, pointwise, "cohere", &m.promoted);
}

}  // namespace sornak::cohere
