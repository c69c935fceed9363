// Synthetic parakeet model files: the real metadata keys and tensor names with a fully
// parameterised geometry (tiny by default, full size for benchmarks), deterministic weights, any
// head kind, the optional heads and an embedded diarizer. Tests change keys through the writer
// after `fill` and tensors through an edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/gguf_writer.h"

namespace sornak::test {

enum class ParakeetHead { kTdt, kRnnt, kCtc };

// Storage types. A matrix whose rows are not a whole number of its type's blocks falls back to
// Q8_0, then F16 (as a real mixed-quantisation file does); conv tensors are F32 or F16 and
// vectors always F32.
struct ParakeetTypes {
    ggml_type matrix = GGML_TYPE_F32;       // encoder, joint, CTC, prompt and speaker-kernel matrices
    ggml_type wide_matrix = GGML_TYPE_F32;  // attn.linear_v, ff2.linear2 and joint.out
    ggml_type predictor = GGML_TYPE_F32;    // pred.embed and the LSTM matrices
    ggml_type conv = GGML_TYPE_F32;

    static ParakeetTypes all(ggml_type t) { return {t, t, t, GGML_TYPE_F32}; }
    // Q4_K matrices, Q6_K wide matrices, a Q8_0 predictor, F16 convolutions.
    static ParakeetTypes q4_k_m() { return {GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_0, GGML_TYPE_F16}; }
};

// How a tensor's deterministic values are drawn.
enum class FixtureInit {
    kWeight,     // uniform, ±1 / sqrt(fan-in)
    kNormScale,  // 1 ± 0.1
    kBias,       // ±0.05
    kBnMean,     // ±0.1
    kBnVar,      // 0.5 … 1.5
};

struct FixtureTensor {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> ne;  // ggml order
    FixtureInit init = FixtureInit::kWeight;
};

// The deterministic values of a tensor: drawn by its init kind from a generator seeded with its
// name and `seed`.
std::vector<float> drawn_values(const FixtureTensor & tensor, uint64_t seed);

// Keys and tensors of an embedded (or stand-alone) sortformer diarizer.
struct SortformerFixture {
    std::string tensor_prefix = "sortformer.";
    int max_speakers = 4;
    int frame_hop = 1280;
    int enc_n_layers = 1;
    int enc_d_model = 32;
    int enc_n_heads = 4;
    int enc_d_ff = 64;
    int enc_conv_kernel = 9;
    int enc_subsampling_factor = 8;
    int enc_subsampling_channels = 8;
    int enc_pos_emb_max_len = 5000;
    int tf_n_layers = 1;
    int tf_d_model = 16;
    int tf_n_heads = 2;
    int tf_d_ff = 32;
    int stream_chunk_len = 188;
    int stream_spkcache_len = 188;
    int stream_fifo_len = 188;
    int stream_update_period = 188;
};

struct ParakeetFixture {
    ParakeetHead head = ParakeetHead::kTdt;
    std::string variant;  // stt.variant; empty: not written
    // Encoder.
    int n_layers = 2;
    int d_model = 32;
    int n_heads = 4;
    int d_ff = 64;
    int conv_kernel = 9;
    int subsampling_factor = 8;
    int subsampling_channels = 8;
    int pos_emb_max_len = 5000;
    bool use_bias = true;
    bool xscaling = true;
    std::string att_context_style = "regular";
    int att_context_left = -1;
    int att_context_right = -1;
    std::vector<int32_t> att_context_choices;  // flat (left, right) pairs; empty: not written
    std::vector<int32_t> att_chunk_left_choices, att_chunk_chunk_choices,
        att_chunk_right_choices;  // empty: not written
    std::string conv_norm_type = "batch_norm";
    std::string length_masking;  // empty: not written
    // Head. The vocabulary has n_vocab pieces; the blank is class n_vocab.
    int n_vocab = 16;
    std::vector<std::string> pieces;  // empty: generated
    int predictor_hidden = 16;
    int predictor_layers = 1;
    int joint_hidden = 16;
    std::string joint_activation = "relu";
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};  // TDT
    int max_symbols = -1;                              // TDT; negative: not written
    std::string symbol_budget;                         // empty: not written
    // Front end.
    int num_mels = 16;
    int sample_rate = 16000;
    int n_fft = 512;
    int win_length = 400;
    int hop_length = 160;
    std::string window = "hann";
    std::string normalize = "per_feature";
    float dither = 1e-5f;
    float pre_emphasis = 0.97f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    // Optional heads.
    int num_prompts = 0;  // > 0: a language-prompt MLP
    int prompt_hidden = 16;
    std::vector<std::string> prompt_locales = {"en", "de"};
    std::vector<int32_t> prompt_indices = {0, 1};
    bool has_vad = false;
    int vad_hidden = 8;
    int vad_context_kernel = 3;
    std::vector<int32_t> spk_kernel_layers;  // non-empty: speaker kernels
    bool add_bg_spk_kernel = false;
    bool embedded_diarizer = false;
    SortformerFixture diarizer;

    ParakeetTypes types;
    uint64_t seed = 1;

    // Tiny, with Q4_K (ff1.linear2), Q6_K (ff2.linear2) and Q8_0 matrices (the rest, the predictor
    // included) and F16 convolutions.
    static ParakeetFixture quantised();

    // Mutates or drops (false) a tensor before it is written.
    using TensorEdit = std::function<bool(FixtureTensor & tensor)>;

    // Classes of the head: n_vocab + 1.
    int n_classes() const { return n_vocab + 1; }
    int joint_outputs() const {
        return n_classes() + (head == ParakeetHead::kTdt ? static_cast<int>(durations.size()) : 0);
    }
    // Frequency extent after the three stride-2 pre-encode stages.
    int64_t freq_extent() const;

    std::vector<std::string> vocabulary() const;
    // Every tensor in the order of the model's weight table, the diarizer's last.
    std::vector<FixtureTensor> tensors() const;
    // The values written for a tensor of this fixture (before any storage conversion).
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    // Adds every key and tensor to `w`.
    void fill(GgufWriter & w, const TensorEdit & edit = {}) const;
    void write(const std::string & path, const TensorEdit & edit = {}) const;
    // A stand-alone sortformer file: this front end with the diarizer's keys and tensors (no
    // tensor prefix).
    void fill_sortformer(GgufWriter & w, const TensorEdit & edit = {}) const;
};

// Writes a fixture's tensors after `edit` (which may change or drop each) with the fixture's
// values; a tensor whose edit changed its shape gets values drawn for the new shape.
template <class Fixture>
void write_fixture_tensors(const Fixture & f, const std::vector<FixtureTensor> & list,
                           const ParakeetFixture::TensorEdit & edit, GgufWriter & w) {
    for (FixtureTensor t : list) {
        const std::vector<float> v = f.values(t);
        if (edit && !edit(t)) continue;
        int64_t n = 1;
        for (const int64_t d : t.ne) n *= d;
        w.tensor(t.name, t.type, t.ne, static_cast<int64_t>(v.size()) == n ? v : drawn_values(t, f.seed));
    }
}

}  // namespace sornak::test
