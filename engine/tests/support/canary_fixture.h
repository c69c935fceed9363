// Synthetic canary model files: the real metadata keys and tensor names, a tiny geometry (128
// mel bands, as the encoder requires), a vocabulary whose first pieces are the prompt's special
// tokens, and deterministic weights. Tests change keys through the writer after `fill` and
// tensors through an edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

// Ids of the fixture's special pieces.
struct CanaryIds {
    static constexpr int32_t kUnk = 0, kEndOfText = 1, kStartOfTranscript = 2, kStartOfContext = 3, kPnc = 4,
                             kNoPnc = 5, kNoItn = 6, kNoTimestamp = 7, kNoDiarize = 8, kTranscribe = 9, kTranslate = 10,
                             kEn = 11, kDe = 12, kFr = 13, kEmotion = 14, kPad = 15, kSpace = 16, kFirstWord = 17;
};

struct CanaryFixture {
    std::string variant;                   // stt.variant; empty: not written
    std::string prompt_format = "canary";  // or "canary2"
    bool single_sp = true;
    // Without single_sp: per-language sub-vocabularies, "en" the words of the first half, "de"
    // the same pieces again in the second.
    bool lang_layout = true;
    bool tokenizer_eos = true;  // tokenizer.ggml.eos_token_id written
    std::vector<std::string> languages = {"en", "de", "fr"};
    std::vector<std::string> translation_pairs;  // empty: not written
    // Encoder.
    int enc_n_layers = 1;
    int enc_d_model = 32;
    int enc_n_heads = 4;
    int enc_d_ff = 64;
    int conv_kernel = 9;
    int subsampling_factor = 8;
    int subsampling_channels = 8;
    int pos_emb_max_len = 5000;
    // Decoder.
    int dec_n_layers = 2;
    int dec_d_model = 32;
    int dec_n_heads = 4;
    int dec_d_ff = 64;
    int max_position = 64;
    int n_vocab = 48;
    std::string activation = "relu";
    bool encoder_decoder_proj = false;
    // Front end.
    int sample_rate = 16000;
    int hop_length = 160;

    ParakeetTypes types;
    uint64_t seed = 1;
    // Designed values of some tensors (ggml order), in place of the drawn ones.
    std::map<std::string, std::vector<float>> designed;

    // A head that answers `token` at every position: zero weights, a bias peaking there.
    void force_token(int32_t token);

    std::vector<std::string> vocabulary() const;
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
