// Synthetic granite_speech model files: the real metadata keys and tensor names, a tiny geometry
// (three conformer blocks of 16 over blocks of 4 frames, a two-layer Q-Former of 16 over windows
// of 6 frames with 3 queries each, the scaled decoder of DecoderLmFixture), a byte-level
// vocabulary with the chat pieces and a few words, and deterministic weights (or designed decoder
// weights that force the answer). Tests change keys through the writer after `fill` and tensors
// through an edit callback.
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

struct GraniteFixture {
    std::string variant;  // stt.variant; empty: not written
    std::string chat_template = "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{% endfor %}";
    // Capability keys (written when true).
    bool word_timestamps = false;
    bool speaker_diarization = false;
    bool vocabulary = false;
    bool transcript_prefix = false;
    // Encoder.
    int enc_n_layers = 3;
    int enc_hidden = 16;
    int enc_n_heads = 2;
    int enc_head_dim = 8;
    int enc_output_dim = 6;  // CTC classes
    int enc_ff_mult = 2;
    int enc_conv_kernel = 3;
    int enc_conv_expansion = 2;
    int enc_max_pos_emb = 6;
    int enc_context_size = 4;
    std::vector<int32_t> cat_hidden_layers = {1};
    // Projector.
    int prj_n_layers = 2;
    int prj_hidden = 16;
    int prj_intermediate = 24;
    int prj_n_heads = 2;
    float prj_eps = 1e-6f;
    int window_size = 6;
    int downsample_rate = 2;
    // Decoder (its vocabulary, matrix type and multipliers are the fixture's).
    DecoderLmFixture lm;
    float embedding_multiplier = 2.0f;
    float logits_scaling = 4.0f;
    float attention_multiplier = 0.25f;
    float residual_multiplier = 0.5f;
    bool tied = false;
    int max_position = 4096;
    // Front end.
    int num_mels = 8;
    int sample_rate = 16000;
    int hop_length = 160;

    ggml_type matrix = GGML_TYPE_F32;  // every matrix
    ggml_type conv = GGML_TYPE_F32;    // pointwise and depthwise kernels
    uint64_t seed = 1;
    DesignedValues designed;  // in place of the drawn values (ggml order)

    // The vocabulary: bytes, "<|end_of_text|>" (the end token), "<|audio|>", "<|pad|>",
    // "<|start_of_role|>", "<|end_of_role|>", single pieces for the words " hello", " world",
    // " quick", " fox", " hi", " yes", and the tags " [T:45]", " [T:82]", "[Speaker 1]: ",
    // "[Speaker 2]: " (byte-level spelling).
    static ByteBpeVocab tokenizer();
    static int32_t id(const std::string & text);  // a piece by its text (" hello"), or a byte
    DecoderLmFixture decoder() const;             // lm with the vocabulary, matrix type and multipliers filled in

    // The decoder answers each token of `cycle` with the next one (see DecoderLmFixture).
    void successor_cycle(const std::vector<int32_t> & cycle);

    int32_t encoder_output_width() const { return enc_hidden * (1 + static_cast<int>(cat_hidden_layers.size())); }

    // Every tensor in the order of the model's weight table.
    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
