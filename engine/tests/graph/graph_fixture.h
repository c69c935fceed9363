// Shared pieces of the graph-builder tests: random inputs that remember their values (rounded to
// the tensor's type), numpy arrays of them, and scoped environment switches.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernels/tiled_matrix.h"
#include "support/backend.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"

namespace sornak::test {

inline const std::string kConformerRef = SORNAK_TEST_PYTHON_DIR "/conformer_ref.py";

// A graph input and the values it holds.
struct Tensor {
    ggml_tensor * t = nullptr;
    std::vector<float> v;
    int n_dims = 0;  // as created
    operator ggml_tensor *() const { return t; }
};

// Values as the tensor's type stores them.
inline std::vector<float> rounded(ggml_type type, std::vector<float> v) {
    if (type == GGML_TYPE_F16)
        for (auto & x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    return v;
}

// Random inputs of uniform values in [-scale, scale], each from its own seed.
class Randoms {
  public:
    explicit Randoms(uint64_t seed = 1000) : seed_(seed) {}
    Tensor operator()(GraphRun & g, std::vector<int64_t> shape, float scale = 0.5f, ggml_type type = GGML_TYPE_F32) {
        int64_t n = 1;
        for (auto d : shape) n *= d;
        return with(g, shape, values(static_cast<size_t>(n), scale), type);
    }
    std::vector<float> values(size_t n, float scale) { return random_values(n, ++seed_, scale); }
    // n values in [1 - scale, 1 + scale], as norm weights are.
    Tensor near_one(GraphRun & g, int64_t n, float scale = 0.3f) {
        auto v = values(static_cast<size_t>(n), scale);
        for (auto & x : v) x += 1.0f;
        return with(g, {n}, v);
    }
    static Tensor with(GraphRun & g, std::vector<int64_t> shape, std::vector<float> v, ggml_type type = GGML_TYPE_F32) {
        v = rounded(type, v);
        return {g.input(type, shape, v), v, static_cast<int>(shape.size())};
    }

  private:
    uint64_t seed_;
};

class GraphTest : public ::testing::Test {
  protected:
    Tensor rand(GraphRun & g, std::vector<int64_t> shape, float scale = 0.5f, ggml_type type = GGML_TYPE_F32) {
        return rnd_(g, std::move(shape), scale, type);
    }
    Tensor with(GraphRun & g, std::vector<int64_t> shape, std::vector<float> v, ggml_type type = GGML_TYPE_F32) {
        return Randoms::with(g, std::move(shape), std::move(v), type);
    }
    Randoms rnd_;
};

// numpy order: the reverse of ggml's shape.
inline Array arr(const Tensor & t) { return {numpy_shape(t.t, t.n_dims), t.v}; }
inline Array arr(const ggml_tensor * t, std::vector<float> v) { return {numpy_shape(t), std::move(v)}; }
inline Array arr(std::vector<int64_t> numpy_dims, std::vector<float> v) {
    return {std::move(numpy_dims), std::move(v)};
}

// A weight allocated on the CPU back end before any graph is built, as a loaded model holds it
// (graph inputs get their buffers only when the graph is allocated). Values are stored, quantised
// for a quantised type.
struct CpuWeight {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    ggml_tensor * t = nullptr;

    CpuWeight(ggml_type type, std::vector<int64_t> ne, const std::vector<float> & values = {}) {
        ctx.reset(ggml_init({ggml_tensor_overhead() * 2, nullptr, true}));
        t = ggml_new_tensor(ctx.get(), type, static_cast<int>(ne.size()), ne.data());
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu_backend()));
        if (values.empty()) return;
        if (type == GGML_TYPE_F32)
            ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        else
            ggml_quantize_chunk(type, values.data(), t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
    }
    operator ggml_tensor *() const { return t; }
};

// Sets every value of every `every`-th 32-column block of a CPU Q8_0 matrix to q (ggml's own
// quantisation never writes -128).
inline void set_q8_0_values(ggml_tensor * w, int every, int8_t q) {
    auto * bytes = static_cast<uint8_t *>(w->data);
    for (size_t b = 0; b < ggml_nbytes(w) / 34; b += static_cast<size_t>(every))
        std::memset(bytes + b * 34 + 2, static_cast<uint8_t>(q), 32);
}

// The tiled copy (tiled_matrix.h) of a CPU weight, as the loader makes it.
struct TiledWeight {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    ggml_tensor * t = nullptr;

    explicit TiledWeight(const ggml_tensor * w) {
        const TiledFormat format = tiling_for(w);
        const int64_t k = matrix_columns(w), n = ggml_nelements(w) / k;
        ctx.reset(ggml_init({ggml_tensor_overhead() * 2, nullptr, true}));
        t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I8, static_cast<int64_t>(tiled_row_bytes(format, k)),
                               n / kTileRows);
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu_backend()));
        tile_rows(format, w->data, k, 0, n / kTileRows, t->data);
        mark_tiled(t, format, k, n);
    }
    operator ggml_tensor *() const { return t; }
};

// Sets (or unsets) an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char * name, const char * value) : name_(name) {
        if (const char * old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv & operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace sornak::test
