// Synthetic voxtral model files: the real metadata keys and tensor names, a tiny geometry (one
// second windows of 100 mel frames, 50 encoder frames, 10 audio tokens per window), a byte-level
// BPE vocabulary holding the control tokens, the audio placeholder and a few words, and
// deterministic weights (or designed decoder weights that force the answer). Tests change keys
// through the writer after `fill` and tensors through an edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/byte_bpe_vocab.h"
#include "support/decoder_lm_fixture.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct VoxtralFixture {
    std::string variant;  // stt.variant; empty: not written
    // Encoder and projector.
    int enc_n_layers = 2;
    int enc_d_model = 16;
    int enc_n_heads = 2;
    int enc_ffn_dim = 32;
    int num_mel_bins = 16;
    int max_source_positions = 50;
    int downsample = 5;
    // Decoder (its vocabulary, matrix type, head and norms are the fixture's).
    DecoderLmFixture lm;
    int max_position = 2048;
    // Front end: one window is `window_samples` samples and `window_frames` mel frames (0: the key
    // is not written).
    int sample_rate = 16000;
    int hop_length = 160;
    int window_samples = 16000;
    int window_frames = 100;

    ggml_type matrix = GGML_TYPE_F32;  // every matrix
    ggml_type conv = GGML_TYPE_F32;    // the two convolution kernels
    uint64_t seed = 1;
    DesignedValues designed;  // in place of the drawn values (ggml order)

    // The vocabulary: bytes, "<s>" (bos), "</s>" (the end token), "[INST]", "[/INST]",
    // "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]" (the placeholder), and the words "Translate",
    // "lang", " this", " to", " German", " hello", " world" as single pieces.
    static ByteBpeVocab tokenizer();
    static int32_t id(const std::string & piece) { return tokenizer().id(piece); }
    DecoderLmFixture decoder() const;  // lm with the vocabulary, matrix type and own head filled in
    int tokens_per_window() const { return max_source_positions / downsample; }

    // The decoder answers each token of `cycle` with the next one (see DecoderLmFixture).
    void successor_cycle(const std::vector<int32_t> & cycle) { decoder().successor_cycle(cycle, &designed); }

    // Every tensor in the order of the model's weight table.
    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
