// Synthetic moss model files: the real metadata keys and tensor names, a tiny geometry (chunks of
// 0.8 s, 40 encoder frames each, four frames to an audio embedding), a byte-level BPE vocabulary
// holding the prompt's pieces, the audio placeholder and a few pieces of marked-up answers, and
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

struct MossFixture {
    std::string variant;  // stt.variant; empty: not written
    // Encoder and adaptor.
    int enc_n_layers = 2;
    int enc_d_model = 32;  // the decoder's width: the adaptor merges encoder frames
    int enc_n_heads = 4;
    int enc_ffn_dim = 64;
    int num_mel_bins = 16;
    int max_source_positions = 40;
    int merge = 4;
    // Decoder (its vocabulary and matrix type are the fixture's).
    DecoderLmFixture lm;
    int max_position = 4096;
    // Prompt.
    float audio_tokens_per_second = 12.5f;
    int marker_every = 2;
    bool time_markers = true;
    bool instruction = true;  // stt.moss.prompt_instruction and its head and tail
    // Front end.
    int sample_rate = 16000;
    int hop_length = 160;
    int chunk_samples = 12800;  // stt.frontend.n_samples; 0: not written

    ggml_type matrix = GGML_TYPE_F32;  // every matrix
    ggml_type conv = GGML_TYPE_F32;    // the two convolution kernels
    uint64_t seed = 1;
    DesignedValues designed;  // in place of the drawn values (ggml order)

    // Bytes, "<|endoftext|>" (the end token), "<|im_start|>", "<|im_end|>", "<|audio|>", "user",
    // "assistant", the instruction's words "Transcribe" and " speakers", and the answer pieces
    // "[0.00][S1]", " Hello", " there", "[2.48][2.90][S2]", " Hi", "[4.1]", "[S1]", "Yes", "[S2]",
    // "No", "Intro", "[1.0][S1]", "Body".
    static ByteBpeVocab tokenizer();
    static int32_t id(const std::string & piece) { return tokenizer().id(piece); }
    // "<|im_start|>", "user", line feed.
    static std::vector<int32_t> prefix_tokens();
    // The instruction's head, its two words, its tail: ends in "assistant" and a line feed.
    static std::vector<int32_t> suffix_tokens();
    static std::vector<int32_t> instruction_head();
    static std::vector<int32_t> instruction_tail();
    static constexpr const char * kInstruction = "Transcribe speakers";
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
