// Synthetic granite_speech5_ctc model files: the real metadata keys and tensor names, a tiny
// geometry (three conformer blocks of 16 over blocks of 4 frames, the second halving the frame
// rate, self-conditioning after the second), a unigram vocabulary whose id 0 is the blank, and
// deterministic weights or designed ones. Tests change keys through the writer after `fill` and
// tensors through `designed` values or an edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/decoder_lm_fixture.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct Granite5CtcFixture {
    std::string variant;  // stt.variant; empty: not written
    int n_layers = 3;
    int hidden = 16;
    int n_heads = 2;
    int head_dim = 8;
    int intermediate = 32;
    int conv_kernel = 3;
    int conv_expansion = 2;
    int context_size = 4;
    int max_pos_emb = 4;
    int self_cond_layer = 2;
    std::vector<int32_t> subsample_layers = {1};  // empty: not written
    int blank_id = 0;
    // Front end.
    int n_mels = 4;
    bool deltas = true;
    int input_dim = -1;  // negative: what the front end makes
    int sample_rate = 16000;
    int n_fft = 400;
    int win_length = 400;
    int hop_length = 160;

    ggml_type matrix = GGML_TYPE_F32;
    ggml_type conv = GGML_TYPE_F32;
    uint64_t seed = 3;
    DesignedValues designed;  // in place of the drawn values (ggml order)

    // "<blank>", "<unk>", "▁hello", "▁world", "▁quick", "▁fox", "s", "▁": the CTC classes.
    static std::vector<std::string> vocabulary();
    int output_dim() const { return static_cast<int>(vocabulary().size()); }
    int stacked_width() const { return input_dim >= 0 ? input_dim : n_mels * (deltas ? 2 : 1) * 2; }

    // Zero CTC head weights and a bias that makes `id` win every frame.
    void force_class(int32_t id);

    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
