// Synthetic sensevoice model files: the real metadata keys and tensor names, a tiny geometry, a
// sentencepiece vocabulary with the language, event and normalisation tags as control pieces,
// and deterministic weights (or designed values by name). Tests change keys through the writer
// after `fill` and tensors through an edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct SenseVoiceFixture {
    std::string variant;  // stt.variant; empty: not written
    int n_blocks = 3;     // the first layer and two more
    int tp_blocks = 2;
    int d_model = 16;
    int n_heads = 2;
    int d_ff = 24;
    int kernel = 5;
    // Front end: 8 bands stacked 3 at a time every 2 frames of 10 ms.
    int num_mels = 8;
    int lfr_m = 3;
    int lfr_n = 2;
    int sample_rate = 16000;
    int win_length = 400;
    int hop_length = 160;
    // Rows of the prefix table the nine prefix-row keys name.
    int lang_auto = 0, lang_zh = 3, lang_en = 4, lang_yue = 7, lang_ja = 11, lang_ko = 12, lang_nospeech = 13;
    int withitn = 14, woitn = 15;

    ggml_type matrix = GGML_TYPE_F32;  // every matrix
    ggml_type conv = GGML_TYPE_F32;    // the FSMN kernels
    uint64_t seed = 1;
    std::map<std::string, std::vector<float>> designed;  // in place of the drawn values (ggml order)

    int d_input() const { return num_mels * lfr_m; }

    // "<unk>" (0, the blank), "<s>", "</s>", the tags "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>",
    // "<|ko|>", "<|nospeech|>", "<|HAPPY|>", "<|Speech|>", "<|withitn|>", "<|woitn|>" (control),
    // then "▁hello", "▁world", "▁good".
    static std::vector<std::string> vocabulary();
    static int32_t id(const std::string & piece);
    static int32_t vocab_size() { return static_cast<int32_t>(vocabulary().size()); }

    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
