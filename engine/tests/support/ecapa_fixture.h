// Synthetic ecapa_tdnn language-identification model files: the real metadata keys and tensor
// names, a tiny geometry, a label table and deterministic weights. Tests change keys through the
// writer after `fill`, tensors through an edit callback, and storage types per tensor.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct EcapaFixture {
    std::string variant;  // stt.variant; empty: not written
    // Front end.
    int num_mels = 8;
    int n_fft = 512;
    int win_length = 400;
    int hop_length = 160;
    std::string window = "hann_periodic";
    std::string pad_mode = "reflect";
    std::string normalize = "per_feature";
    float log_clamp_min = 1e-6f;
    float top_db = 80.0f;
    // Network: block width H = channels[0] (a multiple of 8), aggregation width 3H.
    int channels = 16;
    std::vector<int32_t> kernel_sizes = {5, 3, 3, 3, 1};
    std::vector<int32_t> dilations = {1, 2, 3, 4, 1};
    int se_channels = 4;
    int attention_channels = 8;
    float asp_eps = 1e-12f;
    int embedding_dim = 8;
    int classifier_hidden = 8;
    float leaky_slope = 0.01f;
    // Labels: one logit per code, in this order.
    std::vector<std::string> codes = {"en", "de", "fr", "es", "it"};
    std::vector<std::string> names = {"English", "German", "French", "Spanish", "Italian"};
    std::vector<std::string> aliases = {"eng=en", "deu=de", "ger=de"};  // empty: the key is not written

    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    std::map<std::string, ggml_type> types;  // per-tensor storage types over the two above
    std::map<std::string, float> gains;      // drawn values of a tensor multiplied by its gain
    uint64_t seed = 1;

    // `n` codes "l000", "l001", ... named "Language 0", ... without aliases.
    void numbered_labels(int n);

    // Every tensor in the order of the model's weight table.
    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;
    // The values as the file stores them (after conversion or quantisation), read back as floats.
    std::vector<float> stored_values(const FixtureTensor & tensor) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
