// Synthetic moonshine model files: the real metadata keys and tensor names, a tiny geometry, a
// vocabulary whose first pieces are the special tokens, and deterministic weights. Tests change
// keys through the writer after `fill` and tensors through an edit callback.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct MoonshineIds {
    static constexpr int32_t kUnk = 0, kBos = 1, kEos = 2, kPad = 3, kFirstWord = 4;
};

struct MoonshineFixture {
    std::string variant;  // stt.variant; empty: not written
    int enc_n_layers = 1;
    int dec_n_layers = 2;
    int d_model = 16;
    int n_heads = 2;
    int enc_ffn_dim = 32;
    int dec_ffn_dim = 24;
    int n_vocab = 24;
    int max_position = 64;
    std::vector<int32_t> conv_channels = {16, 24, 16};
    std::vector<int32_t> kernel_sizes = {127, 7, 3};
    std::vector<int32_t> strides = {64, 3, 2};

    ggml_type matrix_type = GGML_TYPE_F32;
    uint64_t seed = 1;
    std::map<std::string, std::vector<float>> designed;  // ggml order, in place of drawn values

    // A decoder that answers next[t] after token t (a token not in the map answers itself),
    // whatever the audio: one-hot embeddings, attention outputs zeroed, and layer 0's feed-forward
    // moving each token's direction to its successor's. Needs n_vocab ≤ d_model = dec_ffn_dim.
    void force_successors(const std::map<int32_t, int32_t> & next);

    std::vector<std::string> vocabulary() const;
    // Every tensor in the order of the model's weight table.
    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
