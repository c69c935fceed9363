#include "model/batch_norm_fold.h"

#include <ggml-backend.h>

#include <cmath>

namespace sornak {

void fold_batch_norm(const float * gamma, const float * beta, const float * mean, const float * var, size_t n,
                     float * scale, float * shift) {
    for (size_t c = 0; c < n; ++c) {
        scale[c] = gamma[c] / std::sqrt(var[c] + kBatchNormEps);
        shift[c] = std::fma(-mean[c], scale[c], beta[c]);
    }
}

bool fold_batch_norm_tensors(const BatchNormTensors & bn, int64_t n, std::vector<float> * scale,
                             std::vector<float> * shift) {
    if (n < 1 || !scale || !shift) return false;
    for (const ggml_tensor * t : {bn.weight, bn.bias, bn.running_mean, bn.running_var}) {
        if (!t || t->type != GGML_TYPE_F32 || ggml_nelements(t) != n || !t->buffer) return false;
    }
    const size_t count = static_cast<size_t>(n), bytes = count * sizeof(float);
    std::vector<float> gamma(count), beta(count), mean(count), var(count);
    ggml_backend_tensor_get(bn.weight, gamma.data(), 0, bytes);
    ggml_backend_tensor_get(bn.bias, beta.data(), 0, bytes);
    ggml_backend_tensor_get(bn.running_mean, mean.data(), 0, bytes);
    ggml_backend_tensor_get(bn.running_var, var.data(), 0, bytes);
    scale->resize(count);
    shift->resize(count);
    fold_batch_norm(gamma.data(), beta.data(), mean.data(), var.data(), count, scale->data(), shift->data());
    return true;
}

}  // namespace sornak
