/*
 * Turns the four statistics of each batch norm into a scale and a shift, so that applying the norm
 * becomes x * scale + shift. fold_batch_norms_on creates all the result tensors, allocates them
 * together on the backend, then has fold_batch_norm_tensors copy each norm's statistics to host
 * memory and fold them before it uploads the pair.
 */
#include "model/batch_norm_fold.h"

#include <ggml-backend.h>

#include <ggml-alloc.h>

#include <cmath>

#include "core/log.h"

namespace sornak {

void fold_batch_norm(const float * gamma, const float * beta, const float * mean, const float * var, size_t n,
                     float * scale, float * shift) {
    for (size_t c = 0; c < n; ++c) {
        // The epsilon inside the root keeps the divisor above zero for a channel of zero variance.
        // With gamma 2, beta 1, mean 3 and variance 4, scale is about 1 and shift about -2,
        // matching 2 * (x - 3) / 2 + 1 = x - 2.
        scale[c] = gamma[c] / std::sqrt(var[c] + kBatchNormEps);
        shift[c] = std::fma(-mean[c], scale[c], beta[c]);
    }
}

bool fold_batch_norm_tensors(const BatchNormTensors & bn, int64_t n, std::vector<float> * scale,
                             std::vector<float> * shift) {
    if (n < 1 || !scale || !shift) return false;
    // All four tensors are checked before anything is read or resized, which is what leaves the
    // outputs untouched on failure.
    for (const ggml_tensor * t : {bn.weight, bn.bias, bn.running_mean, bn.running_var}) {
        if (!t || t->type != GGML_TYPE_F32 || ggml_nelements(t) != n || !t->buffer) return false;
    }
    const size_t count = static_cast<size_t>(n), bytes = count * sizeof(float);
    std::vector<float> gamma(count), beta(count), mean(count), var(count);
    // Reading through the backend rather than t->data also works for statistics held in device
    // memory.
    ggml_backend_tensor_get(bn.weight, gamma.data(), 0, bytes);
    ggml_backend_tensor_get(bn.bias, beta.data(), 0, bytes);
    ggml_backend_tensor_get(bn.running_mean, mean.data(), 0, bytes);
    ggml_backend_tensor_get(bn.running_var, var.data(), 0, bytes);
    scale->resize(count);
    shift->resize(count);
    fold_batch_norm(gamma.data(), beta.data(), mean.data(), var.data(), count, scale->data(), shift->data());
    return true;
}

sornak_status fold_batch_norms_on(ggml_backend_t backend, const std::vector<BatchNormTensors> & norms, int64_t n,
                                  const char * name, FoldedBatchNorms * out) {
    // Tested before the arguments, so an empty list succeeds even with a null backend or out.
    if (norms.empty()) return SORNAK_STATUS_OK;
    if (!backend || !out || n < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Room for two tensor headers per norm and some slack; no_alloc is true, so the context holds
    // no tensor data.
    const ggml_init_params params{2 * norms.size() * ggml_tensor_overhead() + 256, nullptr, true};
    out->ctx = ggml_init(params);
    if (!out->ctx) {
        log_message(kLogError, "%s: BatchNorm-fusion context allocation failed — out of memory.", name);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < norms.size(); ++i) {
        out->scale.push_back(ggml_new_tensor_1d(out->ctx, GGML_TYPE_F32, n));
        out->shift.push_back(ggml_new_tensor_1d(out->ctx, GGML_TYPE_F32, n));
        ggml_format_name(out->scale.back(), "bn_fold.%zu.scale", i);
        ggml_format_name(out->shift.back(), "bn_fold.%zu.shift", i);
    }
    // Sizes the buffer from the tensors now in the context, so every pair has to exist before this
    // call.
    out->buffer = ggml_backend_alloc_ctx_tensors(out->ctx, backend);
    if (!out->buffer) {
        log_message(kLogError, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", name);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // ggml's scheduler takes the weights usage into account when it chooses the backend for an
    // operation that reads these tensors.
    ggml_backend_buffer_set_usage(out->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> scale, shift;
    for (size_t i = 0; i < norms.size(); ++i) {
        if (!fold_batch_norm_tensors(norms[i], n, &scale, &shift)) {
            log_message(kLogError, "%s: batch norm %zu has no %lld readable F32 statistics", name, i,
                        static_cast<long long>(n));
            // Pairs before i are already uploaded while the rest hold no values yet, so out is not
            // usable after this return.
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(out->scale[i], scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(out->shift[i], shift.data(), 0, shift.size() * sizeof(float));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
