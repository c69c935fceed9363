// Synthetic whisper model files: the real metadata keys, a tiny geometry (0.2 s windows of 20
// frames) and a vocabulary laid out as the family's is: text pieces, end of text, start of
// transcript, language tokens, the task tokens, then no-speech, no-timestamps and the timestamps.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct WhisperIds {
    static constexpr int32_t kEndOfText = 20, kStartOfTranscript = 21, kEn = 22, kDe = 23, kTranslate = 24,
                             kTranscribe = 25, kStartOfPrev = 26, kNoSpeech = 27, kNoTimestamps = 28,
                             kTimestampBegin = 29, kVocab = 40;
    // The pieces of a fixture that encodes text.
    static constexpr int32_t kSpace = 16, kComma = 17, kColon = 18, kGlossary = 19;
};

struct WhisperFixture {
    std::string variant;  // stt.variant; empty: not written
    std::vector<std::string> languages = {"en", "de"};
    // Pieces past the decoder's vocabulary, which a tokenizer may list.
    std::vector<std::string> extra_tokens;
    // Lets the tokenizer encode text: the last four text pieces become the byte-level space "Ġ",
    // ",", ":" and "ĠGlossary" (built by merges), so "a".."p" and the glossary heading encode.
    bool encodes_text = false;
    // Encoder and decoder share d_model, as cross-attention needs.
    int enc_n_layers = 1;
    int dec_n_layers = 2;
    int d_model = 16;
    int n_heads = 2;
    int ffn_dim = 32;
    int n_mels = 8;
    int max_source_positions = 10;
    int max_target_positions = 16;
    // Front end: 16 kHz, 160-sample hop, windows of 3200 samples.
    int n_fft = 32;
    int hop_length = 160;
    int n_samples = 3200;
    int nb_max_frames = 20;

    // Rows of the token embedding (the decoder's vocabulary); the tokenizer keeps its own pieces.
    int vocab_size = WhisperIds::kVocab;

    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    uint64_t seed = 1;
    std::map<std::string, std::vector<float>> designed;  // ggml order, in place of drawn values

    // A decoder that answers next[t] after token t (a token not in the map answers itself),
    // whatever the encoder gives: one-hot embeddings, no positions, attention outputs zeroed, and
    // block 0's feed-forward moving each token's direction to its successor's. Needs
    // ffn_dim >= d_model; a vocabulary wider than d_model gives directions only to the tokens of
    // the map, at most d_model of them.
    void force_successors(const std::map<int32_t, int32_t> & next);
    // On top of force_successors: token `at` answers `then` instead when `seen` is among the
    // tokens before it in a short sequence (one in up to about 14). Self-attention is uniform and
    // carries `seen` into a spare dimension, where a feed-forward unit fires only beside `at`.
    // Needs vocab_size < d_model.
    void force_when_seen(int32_t seen, int32_t at, int32_t then);

    using TensorEdit = std::function<bool(FixtureTensor & tensor)>;

    // The tokenizer's pieces: WhisperIds::kVocab of them, then extra_tokens.
    std::vector<std::string> vocabulary() const;
    // Every tokenizer, hyper-parameter, front-end and capability key of a multilingual model.
    void fill_keys(GgufWriter & w) const;
    // Every tensor in the order of the model's weight table.
    std::vector<FixtureTensor> tensors() const;
    // The designed or drawn values of a tensor of the list (ggml order), as fill writes them
    // before any conversion to the tensor's type.
    std::vector<float> values(const std::string & name) const;
    // Keys, then the tensors the edit keeps (it may change them; false drops one), with their values.
    void fill(GgufWriter & w, const TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
