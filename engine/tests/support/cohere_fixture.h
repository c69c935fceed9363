// Synthetic cohere_asr model files: the real metadata keys and tensor names, a tiny geometry with
// the encoder input the graphs build (128 mel bins, subsampling 8), a vocabulary whose first
// pieces are the special tokens, and deterministic weights. The encoder tensors are the parakeet
// fixture's. Tests change keys through the writer after `fill` and tensors through an edit
// callback.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

// The specials, then the pieces of the run's prompt (two language tags), then words "▁w0", "▁w1", …
struct CohereIds {
    static constexpr int32_t kUnk = 0, kEos = 1, kBos = 2, kSpace = 3, kStartOfContext = 4, kEmotion = 5, kEnglish = 6,
                             kFrench = 7, kPnc = 8, kNoItn = 9, kNoTimestamp = 10, kNoDiarize = 11, kFirstWord = 12;
};

struct CohereFixture {
    std::string variant;  // stt.variant; empty: not written
    int enc_n_layers = 2;
    int enc_d_model = 32;
    int enc_n_heads = 4;
    int enc_d_ff = 64;
    int conv_kernel = 9;
    int subsampling_channels = 8;
    int pos_emb_max_len = 5000;
    int dec_n_layers = 2;
    int dec_hidden = 16;
    int dec_n_heads = 2;
    int dec_inner = 32;
    int max_seq_len = 64;
    int n_vocab = 24;
    int num_mels = 128;
    ParakeetTypes types;
    uint64_t seed = 1;
    // Values that replace a tensor's generated ones, by name.
    std::map<std::string, std::vector<float>> designed;

    // Makes every decoder step's arg-max `token`: the tied head's bias outweighs any logit.
    void force_token(int32_t token);

    std::vector<std::string> vocabulary() const;
    // Every tensor: the encoder's, then the projection, the decoder and the head bias.
    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;

  private:
    ParakeetFixture encoder() const;
};

}  // namespace sornak::test
