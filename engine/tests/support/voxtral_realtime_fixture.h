// Synthetic voxtral_realtime model files: the real metadata keys and tensor names, a tiny
// geometry (80 ms audio tokens of 8 mel frames, 4 encoder frames stacked per token, an encoder
// window of 24 frames), a byte-level BPE vocabulary with "<s>", "</s>", "[STREAMING_PAD]" and a
// few words, and deterministic weights (or designed decoder weights that force the answer).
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

struct VoxtralRealtimeFixture {
    std::string variant;  // stt.variant; empty: not written
    int enc_n_layers = 2;
    int enc_d_model = 16;
    int enc_n_heads = 2;
    int enc_head_dim = 8;
    int enc_ffn_dim = 32;
    int num_mel_bins = 16;
    int enc_window = 24;
    int downsample = 4;
    int audio_length_per_tok = 8;
    DecoderLmFixture lm;
    int ada_hidden = 8;
    int dec_window = 4096;
    int max_position = 8192;
    int default_delay = 6;
    bool write_pad_id = true;
    int hop_length = 160;

    ggml_type matrix = GGML_TYPE_F32;
    uint64_t seed = 1;
    DesignedValues designed;

    static ByteBpeVocab tokenizer();
    static int32_t id(const std::string & piece) { return tokenizer().id(piece); }
    DecoderLmFixture decoder() const;

    // The decoder answers each token of `cycle` with the next one and the audio rows are silenced,
    // so the answer does not depend on the audio.
    void successor_cycle(const std::vector<int32_t> & cycle);

    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

}  // namespace sornak::test
