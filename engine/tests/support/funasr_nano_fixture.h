// Synthetic funasr_nano model files: the real metadata keys and tensor names, a tiny geometry, a
// byte-level BPE vocabulary holding the chat pieces and a few words, and deterministic weights
// (or designed decoder weights that force the answer). Tests change keys through the writer after
// `fill` and tensors through an edit callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/byte_bpe_vocab.h"
#include "support/decoder_lm_fixture.h"
#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"
#include "support/sanm_fixture.h"

namespace sornak::test {

struct FunAsrNanoFixture {
    std::string variant;  // stt.variant; empty: not written
    // Encoder.
    int enc_n_blocks = 3;  // the first layer and two more
    int enc_tp_blocks = 2;
    int enc_d_model = 16;
    int enc_n_heads = 2;
    int enc_d_ff = 24;
    int enc_kernel = 5;
    // Adaptor (its output width is the decoder's).
    int ad_n_blocks = 2;
    int ad_pre_ffn = 20;
    int ad_n_heads = 4;
    int ad_block_ffn = 24;
    float ad_eps = 1e-5f;
    bool low_frame_rate = true;
    // Decoder (its vocabulary, block names and matrix type are the fixture's).
    DecoderLmFixture lm;
    int max_position = 4096;
    // Front end: 8 bands stacked 3 at a time every 2 frames of 10 ms.
    int num_mels = 8;
    int lfr_m = 3;
    int lfr_n = 2;
    int sample_rate = 16000;
    int win_length = 400;
    int hop_length = 160;

    ggml_type matrix = GGML_TYPE_F32;  // every matrix
    ggml_type conv = GGML_TYPE_F32;    // the FSMN kernels
    uint64_t seed = 1;
    DesignedValues designed;  // in place of the drawn values (ggml order)

    int d_input() const { return num_mels * lfr_m; }
    SanmEncoderShape encoder_shape() const;

    // The vocabulary: bytes, "<|endoftext|>" (the end token), "<|im_start|>", "<|im_end|>", and
    // the words "system", "user", "assistant", " hello", " world" as single pieces.
    static ByteBpeVocab tokenizer();
    static int32_t id(const std::string & piece) { return tokenizer().id(piece); }
    DecoderLmFixture decoder() const;  // lm with the vocabulary, block names and matrix type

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
