/*
 * Folds each block's batch normalisation into one scale and one shift per channel, using the
 * stored running statistics. All blocks are checked first, then every new tensor is created and
 * allocated in one backend buffer, and only then are values computed on the host, uploaded and
 * bound to the blocks. A failure therefore leaves the blocks and `*out` as they were.
 */
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <utility>
#include <vector>

#include "core/log.h"
#include "fastconformer/weights.h"

namespace sornak::fastconformer {

// The blocks receive plain pointers to tensors owned by `*out`, so it must outlive their use. With
// no blocks the call succeeds and leaves `*out` untouched.
sornak_status fold_conv_batch_norm(std::vector<EncoderBlockWeights> & blocks, int32_t d_model, ggml_backend_t backend,
                                   AllocatedTensors * out) {
    if (blocks.empty()) return SORNAK_STATUS_OK;
    if (!backend || d_model < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    // A diarizer's statistics are bound by name only, so their size is checked here.
    for (size_t i = 0; i < blocks.size(); ++i) {
        const EncoderBlockWeights & b = blocks[i];
        // Later reads copy d_model raw floats from each of these tensors, so another type or a
        // smaller size would give wrong values or read past the end.
        for (const ggml_tensor * t : {b.layer.conv_ln_w, b.layer.conv_ln_b, b.bn_running_mean, b.bn_running_var}) {
            if (!t || t->type != GGML_TYPE_F32 || ggml_nelements(t) != d_model) {
                log_message(kLogError, "conv batch-norm fold: block %zu: tensor \"%s\" is not %d F32 values", i,
                            t ? t->name : "(missing)", d_model);
                return SORNAK_STATUS_GGUF_LOAD_ERROR;
            }
        }
    }
    // The context holds only the descriptions of two tensors per block; its last argument,
    // no_alloc, leaves their data to the backend buffer.
    ggml_init_params params{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
    AllocatedTensors made;
    ggml_context * ctx = made.ctx = ggml_init(params);
    if (!ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> folded;
    for (size_t i = 0; i < blocks.size(); ++i) {
        ggml_tensor * scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_model);
        ggml_tensor * shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d_model);
        ggml_format_name(scale, "enc.blocks.%zu.conv.bn.scale", i);
        ggml_format_name(shift, "enc.blocks.%zu.conv.bn.shift", i);
        folded.emplace_back(scale, shift);
    }
    // This allocates the tensors that exist in the context now, so all of them must have been
    // created before it.
    ggml_backend_buffer_t buffer = made.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer) return SORNAK_STATUS_OUT_OF_MEMORY;
    // Marking the buffer as weights lets the ggml scheduler prefer this backend for operations
    // that use them.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const size_t n = static_cast<size_t>(d_model);
    std::vector<float> gamma(n), beta(n), mean(n), var(n), scale(n), shift(n);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ConformerBlockWeights & w = blocks[i].layer;
        ggml_backend_tensor_get(w.conv_ln_w, gamma.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(w.conv_ln_b, beta.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(blocks[i].bn_running_mean, mean.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(blocks[i].bn_running_var, var.data(), 0, n * sizeof(float));
        for (size_t c = 0; c < n; ++c) {
            // (x − mean) / sqrt(var + 1e-5) · gamma + beta is rewritten as x · scale + shift. With
            // gamma 2, var 4, mean 3 and beta 1, scale is about 1 and shift about −2, so x = 5
            // gives 3 either way. The small constant keeps a channel of zero variance finite.
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = beta[c] - mean[c] * scale[c];
        }
        ggml_backend_tensor_set(folded[i].first, scale.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(folded[i].second, shift.data(), 0, n * sizeof(float));
        // The source tensors are only read, so folding the same blocks again would compute the
        // same values.
        w.bn_scale = folded[i].first;
        w.bn_shift = folded[i].second;
    }
    *out = std::move(made);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::fastconformer
