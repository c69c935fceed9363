// Synthetic moonshine-streaming model files: the real metadata keys and tensor names, a tiny
// geometry, moonshine's fixture vocabulary and deterministic weights. Tests change keys through
// the writer after `fill` and tensors through an edit callback.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/moonshine_fixture.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct MoonshineStreamingFixture {
    std::string variant;  // stt.variant; empty: not written
    int enc_n_layers = 2;
    int enc_d_model = 16;
    int enc_n_heads = 2;
    int enc_head_dim = 8;
    int enc_ffn_dim = 32;
    int frame_len = 80;
    std::vector<int32_t> sliding_windows = {16, 4, 16, 0};
    int dec_n_layers = 2;
    int dec_d_model = 16;
    int dec_n_heads = 2;
    int dec_ffn_dim = 24;
    int n_vocab = 24;
    int max_position = 64;
    bool adapter_proj = false;  // adapter_has_proj and adapter.proj.weight

    ggml_type matrix_type = GGML_TYPE_F32;
    uint64_t seed = 1;
    std::map<std::string, std::vector<float>> designed;  // ggml order, in place of drawn values

    // successor_decoder's decoder, the output head one-hot like the embedding.
    void force_successors(const std::map<int32_t, int32_t> & next);

    // Every tensor in the order of the model's weight table.
    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path) const;
};

}  // namespace sornak::test
