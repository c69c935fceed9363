// Inference-time batch norms folded into one per-channel affine map at load, so that no graph
// evaluates a batch norm: scale = γ / √(σ² + 1e-5), shift = β − μ · scale.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/allocated_tensors.h"
#include "sornak.h"

namespace sornak {

// The ε of every folded convolution batch norm (not the model's layer-norm ε).
constexpr float kBatchNormEps = 1e-5f;

// The four statistics tensors of one batch norm, each n channels of F32.
struct BatchNormTensors {
    ggml_tensor * weight = nullptr;        // γ
    ggml_tensor * bias = nullptr;          // β
    ggml_tensor * running_mean = nullptr;  // μ
    ggml_tensor * running_var = nullptr;   // σ²
};

// Per channel c < n: scale[c] = gamma[c] / sqrt(var[c] + 1e-5), shift[c] = beta[c] − mean[c] ·
// scale[c] (one fused multiply-add).
void fold_batch_norm(const float * gamma, const float * beta, const float * mean, const float * var, size_t n,
                     float * scale, float * shift);

// Reads the four tensors back from their buffers and folds them into `scale` and `shift` (resized
// to n). False, outputs untouched, when a tensor is missing, not F32, holds another element count
// than n or has no buffer.
bool fold_batch_norm_tensors(const BatchNormTensors & bn, int64_t n, std::vector<float> * scale,
                             std::vector<float> * shift);

// The folded pairs of a model's batch norms, in a small buffer of their own; freed with it.
struct FoldedBatchNorms : AllocatedTensors {
    std::vector<ggml_tensor *> scale;  // one per batch norm, F32 [n]
    std::vector<ggml_tensor *> shift;
};

// Folds every batch norm of `norms` (n channels each, their statistics readable) into a new pair
// of F32 tensors in one buffer on `backend`. Nothing for an empty list. OUT_OF_MEMORY, logged as
// "<name>: BatchNorm-fusion context allocation failed — out of memory." or "… buffer allocation
// failed …"; GGUF_LOAD_ERROR, logged, for statistics that cannot be read.
sornak_status fold_batch_norms_on(ggml_backend_t backend, const std::vector<BatchNormTensors> & norms, int64_t n,
                                  const char * name, FoldedBatchNorms * out);

}  // namespace sornak
