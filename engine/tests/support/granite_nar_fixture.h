// Synthetic granite_speech_nar model files: the real metadata keys and tensor names, a tiny
// geometry (three conformer blocks of 16 over blocks of 4 frames, a BPE head over windows of 2
// frames, a two-layer Q-Former of 16 over windows of 4 frames with 2 queries each, the decoder of
// DecoderLmFixture without query/key norms), a byte-level vocabulary with an end-of-text piece and
// a few words, and deterministic weights (or designed ones). Tests change keys through the writer
// after `fill` and tensors through an edit callback.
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

struct GraniteNarFixture {
    std::string variant;  // stt.variant; empty: not written
    // Encoder.
    int enc_n_layers = 3;
    int enc_hidden = 16;
    int enc_n_heads = 2;
    int enc_head_dim = 8;
    int enc_output_dim = 6;  // CTC classes
    int bpe_pool_window = 2;
    int bpe_blank_id = 0;
    bool write_blank_id = true;
    int enc_ff_mult = 2;
    int enc_conv_kernel = 3;
    int enc_conv_expansion = 2;
    int enc_max_pos_emb = 6;
    int enc_context_size = 4;
    std::vector<int32_t> layer_indices = {1, -1};  // empty: the key is not written
    // Projector.
    int prj_n_layers = 2;
    int prj_hidden = 16;
    int prj_mlp_ratio = 2;
    int prj_n_heads = 2;
    float prj_eps = 1e-6f;
    int block_size = 4;
    int downsample_rate = 2;
    // Decoder (its vocabulary, matrix type and multipliers are the fixture's).
    DecoderLmFixture lm;
    float embedding_multiplier = 2.0f;
    float logits_scaling = 4.0f;
    float attention_multiplier = 0.25f;
    float residual_multiplier = 0.5f;
    int max_position = 4096;
    // Front end.
    int num_mels = 8;
    int sample_rate = 16000;
    int hop_length = 160;

    ggml_type matrix = GGML_TYPE_F32;  // every matrix
    ggml_type conv = GGML_TYPE_F32;    // pointwise and depthwise kernels
    uint64_t seed = 1;
    DesignedValues designed;  // in place of the drawn values (ggml order)

    // The vocabulary: bytes, "<|end_of_text|>" (the end token), single pieces for the words
    // " hello", " world", " quick", " fox".
    static ByteBpeVocab tokenizer();
    static int32_t id(const std::string & text);  // a piece by its text (" hello"), or a control piece
    DecoderLmFixture decoder() const;             // lm with the vocabulary, matrix type and multipliers filled in
    int bpe_output_dim() const { return tokenizer().size() + 1; }  // blank, then every token
    int n_captures() const { return layer_indices.empty() ? 1 : static_cast<int>(layer_indices.size()); }

    // Designed values: the decoder answers each token of `cycle` with the next one; the BPE head
    // names `bpe_class` in every window; the CTC head's blank takes all of the probability.
    void successor_cycle(const std::vector<int32_t> & cycle);
    void constant_bpe_class(int32_t bpe_class);
    void certain_blank();

    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
