// Synthetic medasr model files: the real metadata keys and tensor names, a tiny geometry,
// deterministic weights and a sentencepiece vocabulary whose first pieces are the blank and the
// three ids CTC decoding never emits. Tests change keys through the writer after `fill`, tensors
// through `designed` values or an edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace sornak::test {

struct MedAsrTensor {
    enum class Init { kWeight, kNorm, kBias, kBnMean, kBnVar, kFilterbank, kWindow };
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> ne;  // ggml order
    Init init = Init::kWeight;
};

struct MedAsrFixture {
    std::string variant;  // stt.variant; empty: not written
    int n_layers = 2;
    int hidden = 16;
    int n_heads = 2;
    int intermediate = 32;
    int conv_kernel = 5;
    float conv_w0 = 1.0f, conv_w1 = 1.0f, ff_w0 = 1.0f, ff_w1 = 0.5f;
    float layer_norm_eps = 1e-5f;
    int max_pos_emb = 1000;
    float rope_theta = 10000.0f;
    std::string rope_type = "default";
    int sub_kernel = 3;
    int sub_stride = 2;
    int sub_channels = 8;
    int sub_n_layers = 2;
    int vocab_size = 12;
    int blank_id = 0;
    int n_mels = 16;
    int num_mel_bins = -1;  // negative: n_mels
    int sample_rate = 16000;
    int n_fft = 512;
    int win_length = 400;
    int hop_length = 160;
    float log_clamp_min = 1e-10f;
    ggml_type matrix = GGML_TYPE_F32;  // every matrix-type weight
    ggml_type conv = GGML_TYPE_F32;    // every conv-type weight
    uint64_t seed = 1;
    // Pieces from id 4 on; missing ones are "▁w<id>".
    std::vector<std::string> words;
    // Values that replace a tensor's generated ones, by name.
    std::map<std::string, std::vector<float>> designed;

    // "<blank>", "<s>", "</s>", "<unk>", then the words.
    std::vector<std::string> vocabulary() const;
    std::vector<MedAsrTensor> tensors() const;
    std::vector<float> values(const MedAsrTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    // Mutates or drops (false) a tensor before it is written.
    using TensorEdit = std::function<bool(MedAsrTensor & tensor)>;
    void fill(GgufWriter & w, const TensorEdit & edit = {}) const;
    void write(const std::string & path, const TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
