// Synthetic canary_qwen model files: the real metadata keys and tensor names, a tiny geometry (128
// mel bands, as the encoder requires), a byte-level BPE vocabulary holding the chat pieces, and
// deterministic weights. Tests change keys through the writer after `fill` and tensors through an
// edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/byte_bpe_vocab.h"
#include "support/decoder_lm_fixture.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

// Ids of the fixture's vocabulary: the 256 byte pieces at their byte values, then these.
struct CanaryQwenIds {
    static constexpr int32_t kUs = 256, kUse = 257, kUser = 258, kAssistant = 259, kEndOfText = 260, kImStart = 261,
                             kImEnd = 262, kAudio = 263, kCount = 264;
    static constexpr int32_t kNewline = '\n';  // the last token of the chat prompt
};

struct CanaryQwenFixture {
    std::string variant;  // stt.variant; empty: not written
    // Encoder.
    int enc_n_layers = 1;
    int enc_d_model = 32;
    int enc_n_heads = 4;
    int enc_d_ff = 64;
    int conv_kernel = 9;
    int subsampling_channels = 8;
    // Language model.
    int dec_n_layers = 2;
    int hidden = 32;
    int intermediate = 48;
    int n_heads = 4;
    int n_kv_heads = 2;
    int head_dim = 8;
    int max_position = 8192;
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;

    ParakeetTypes types;                  // of the encoder
    ggml_type lm_matrix = GGML_TYPE_F32;  // of the language model's matrices
    uint64_t seed = 1;
    // Designed values of some tensors (ggml order), in place of the drawn ones.
    std::map<std::string, std::vector<float>> designed;

    // Weights under which the model answers each token of `cycle` with the next one (the last with
    // the first), whatever came before: the attention outputs are silenced, the embeddings of the
    // cycle lie on a circle, and the last block's feed-forward turns the circle by one place. The
    // output projection, being the embedding matrix, then reads the successor.
    void successor_cycle(const std::vector<int32_t> & cycle);

    static ByteBpeVocab tokenizer();
    static std::vector<std::string> vocabulary() { return tokenizer().pieces(); }
    // The language model in the speech-LLM layout.
    DecoderLmFixture decoder() const;
    // Every tensor in the order of the model's weight table.
    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;

  private:
    // The encoder is the shared FastConformer; its tensors and values come from there.
    ParakeetFixture encoder() const;
};

}  // namespace sornak::test
