// Synthetic qwen3_asr model files: the real metadata keys and tensor names, a tiny geometry, a
// byte-level BPE vocabulary holding the chat pieces, the audio tokens, "<asr_text>" and a few
// words, and deterministic weights (or designed decoder weights that force the answer). Tests
// change keys through the writer after `fill` and tensors through an edit callback.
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

struct Qwen3AsrFixture {
    std::string variant;        // stt.variant; empty: not written
    std::string chat_template;  // tokenizer.chat_template; empty: not written
    // Encoder.
    int enc_n_layers = 2;
    int enc_d_model = 16;
    int enc_n_heads = 2;
    int enc_ffn_dim = 32;
    int num_mel_bins = 16;
    int downsample_hidden = 4;
    int n_window = 50;  // chunks of 100 frames (1 s), 13 audio tokens each
    // Decoder (its vocabulary and matrix type are the fixture's).
    DecoderLmFixture lm;
    int max_position = 4096;
    // Front end.
    int sample_rate = 16000;
    int hop_length = 160;

    ggml_type matrix = GGML_TYPE_F32;  // every matrix
    ggml_type conv = GGML_TYPE_F32;    // the three convolution kernels
    uint64_t seed = 1;
    DesignedValues designed;  // in place of the drawn values (ggml order)

    // The vocabulary: bytes, "<|endoftext|>" (the end token), the chat and audio pieces,
    // "<asr_text>", "system", "user", "assistant", and the words "language", " English",
    // " German", " hello", " world" as single pieces.
    static ByteBpeVocab tokenizer();
    static int32_t id(const std::string & piece) { return tokenizer().id(piece); }
    DecoderLmFixture decoder() const;  // lm with the vocabulary and matrix type filled in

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
