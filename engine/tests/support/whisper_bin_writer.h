// Legacy ggml whisper files for tests, written field by field so that a test can break any of
// them: a plausible English-only geometry, a short vocabulary and small tensors by default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sornak::test {

struct LegacyBinTensor {
    std::string name;
    int32_t type = 0;           // ggml type number
    std::vector<int32_t> dims;  // innermost first
    std::string payload;        // raw bytes
};

struct LegacyWhisperBin {
    uint32_t magic = 0x67676d6c;
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
    // n_text_head, n_text_layer, n_mels, ftype.
    std::vector<int32_t> hparams = {51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
    int32_t mel_rows = 80;
    int32_t mel_cols = 201;
    std::vector<float> mel_values;  // empty: mel_rows x mel_cols of a ramp
    int32_t vocab_count = -1;       // -1: the size of vocab
    std::vector<std::string> vocab = {"!", "hello", ""};
    std::vector<LegacyBinTensor> tensors = {
        {"encoder.conv1.bias", 0, {4}, std::string(16, '\1')},
        {"decoder.token_embedding.weight", 1, {2, 3}, std::string(12, '\2')},
    };

    std::string bytes() const;
    void write(const std::string & path) const;
};

std::string le32(uint32_t v);

}  // namespace sornak::test
