// Writes small GGUF model files for tests through ggml's own gguf API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ggml.h>

struct gguf_context;

namespace sornak::test {

// Deterministic weights: uniform in [-scale, scale) from a seeded generator.
std::vector<float> random_values(size_t n, uint64_t seed, float scale = 1.0f);

struct GgufWriteOptions {
    size_t truncate_bytes = 0;  // drop this many bytes from the end of the file
};

class GgufWriter {
  public:
    GgufWriter();
    ~GgufWriter();
    GgufWriter(const GgufWriter &) = delete;
    GgufWriter & operator=(const GgufWriter &) = delete;

    GgufWriter & u32(const std::string & key, uint32_t v);
    GgufWriter & i32(const std::string & key, int32_t v);
    GgufWriter & f32(const std::string & key, float v);
    GgufWriter & boolean(const std::string & key, bool v);
    GgufWriter & str(const std::string & key, const std::string & v);
    GgufWriter & strs(const std::string & key, const std::vector<std::string> & v);
    GgufWriter & i32s(const std::string & key, const std::vector<int32_t> & v);
    GgufWriter & f32s(const std::string & key, const std::vector<float> & v);
    GgufWriter & remove(const std::string & key);
    // general.alignment; call before adding tensors, whose offsets it decides. An alignment of 1
    // packs tensors back to back, which leaves their data misaligned for direct mapping.
    GgufWriter & alignment(uint32_t bytes);

    // A tensor of shape `ne` (ggml order: ne[0] is the innermost dimension), stored as `type`.
    // F32 values are converted (F16) or quantised with ggml's quantisers; `values` holds the
    // product of ne elements.
    GgufWriter & tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                        const std::vector<float> & values);
    // The same with seeded random values.
    GgufWriter & random_tensor(const std::string & name, ggml_type type, const std::vector<int64_t> & ne, uint64_t seed,
                               float scale = 0.5f);

    // Writes the file; throws std::runtime_error on failure.
    void write(const std::string & path, const GgufWriteOptions & options = {}) const;

    gguf_context * raw() const { return gguf_; }

  private:
    gguf_context * gguf_;
    std::vector<ggml_context *> tensor_ctx_;
};

// Values as stored after a round trip through `type` (what a loader should read back).
std::vector<float> dequantized(ggml_type type, const std::vector<float> & values, int64_t row_length);

}  // namespace sornak::test
