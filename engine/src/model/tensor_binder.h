// Binding a model's weight tensors one after another through check_tensor with the usual type
// sets: vectors F32, convolution kernels F32 or F16, matrices any type the matrix product reads.
#pragma once

#include <ggml.h>

#include <initializer_list>
#include <iterator>
#include <string>

#include "model/weights.h"

namespace sornak {

// After the first failure every further check is skipped, so only the first is logged.
class TensorBinder {
  public:
    // `prefix` (may be null) goes before every tensor name, for weights nested in another model's file.
    TensorBinder(ggml_context * ctx, const char * name, const char * prefix = nullptr)
        : ctx_(ctx), name_(name), prefix_(prefix ? prefix : "") {}

    bool ok() const { return ok_; }

    void vector(ggml_tensor ** slot, const std::string & tensor, std::initializer_list<int64_t> ne) {
        bind(slot, tensor, kVectorTypes, std::size(kVectorTypes), ne);
    }
    void conv(ggml_tensor ** slot, const std::string & tensor, std::initializer_list<int64_t> ne) {
        bind(slot, tensor, kConvTypes, std::size(kConvTypes), ne);
    }
    void matrix(ggml_tensor ** slot, const std::string & tensor, std::initializer_list<int64_t> ne) {
        bind(slot, tensor, kMatrixTypes, std::size(kMatrixTypes), ne);
    }
    // "<name>.weight" and "<name>.bias", both vectors of `width`.
    void norm(ggml_tensor ** weight, ggml_tensor ** bias, const std::string & name, int64_t width) {
        vector(weight, name + ".weight", {width});
        vector(bias, name + ".bias", {width});
    }
    // "<name>.weight" of [in, out] and "<name>.bias" of out.
    void linear(ggml_tensor ** weight, ggml_tensor ** bias, const std::string & name, int64_t in, int64_t out) {
        matrix(weight, name + ".weight", {in, out});
        vector(bias, name + ".bias", {out});
    }
    // A failure found by the caller's own check; stops the remaining binds.
    void fail() { ok_ = false; }

  private:
    static constexpr int32_t kVectorTypes[] = {GGML_TYPE_F32};
    static constexpr int32_t kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
    static constexpr int32_t kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                               GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                               GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

    void bind(ggml_tensor ** slot, const std::string & tensor, const int32_t * types, size_t n_types,
              std::initializer_list<int64_t> ne) {
        if (!ok_) return;
        const std::string full = prefix_ + tensor;
        *slot = check_tensor(ctx_, full.c_str(), types, n_types, ne.begin(), ne.size(), name_);
        ok_ = *slot != nullptr;
    }

    ggml_context * ctx_;
    const char * name_;
    std::string prefix_;
    bool ok_ = true;
};

}  // namespace sornak
