// Synthetic gigaam model files: the real metadata keys and tensor names with a tiny parameterised
// geometry, deterministic weights, either head, and decoder heads whose greedy choices are known in
// advance. Tests change keys through the writer after `fill` and tensors through an edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace sornak::test {

enum class GigaamHeadKind { kRnnt, kCtc };

struct GigaamTensor {
    enum class Init { kWeight, kNormScale, kBias, kFilterbank, kWindow };
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> ne;  // ggml order
    Init init = Init::kWeight;
};

struct GigaamFixture {
    GigaamHeadKind head = GigaamHeadKind::kRnnt;
    std::string variant;  // stt.variant; empty: not written
    // Encoder.
    int n_layers = 1;
    int d_model = 16;
    int n_heads = 2;
    int d_ff = 32;
    int conv_kernel = 5;
    int subs_kernel_size = 5;
    // Head: n_vocab pieces; the blank is class n_vocab.
    int n_vocab = 8;
    int pred_hidden = 8;
    int pred_n_layers = 1;
    int joint_hidden = 8;
    // Front end.
    int num_mels = 16;
    int n_fft = 400;
    int win_length = 400;
    int hop_length = 160;

    ggml_type matrix_type = GGML_TYPE_F32;  // linear and decoder matrices
    ggml_type conv_type = GGML_TYPE_F32;
    uint64_t seed = 1;
    // Values written in place of the generated ones, by tensor name.
    std::map<std::string, std::vector<float>> overrides;

    using TensorEdit = std::function<bool(GigaamTensor & tensor)>;  // false drops the tensor

    int n_classes() const { return n_vocab + 1; }
    int blank() const { return n_vocab; }
    // Ids: 0 <unk>, 1 ▁hel, 2 lo, 3 ▁world, 4 ▁a, then ▁w5 …
    std::vector<std::string> vocabulary() const;

    // The transducer head's predictor remembers the last token (one-hot embedding; an LSTM whose
    // input and output gates are open and forget gate shut) and the joint maps that memory through
    // a table: `first` when nothing was emitted yet, then next[last] (the blank when missing). The
    // encoder's frames do not reach the joint.
    void force_transducer(int first, const std::map<int, int> & next);
    // The CTC head's winning class on every frame.
    void force_ctc(int cls);

    std::vector<GigaamTensor> tensors() const;
    std::vector<float> values(const GigaamTensor & tensor) const;

    void fill(GgufWriter & w, const TensorEdit & edit = {}) const;
    void write(const std::string & path, const TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
