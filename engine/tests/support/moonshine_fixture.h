// Synthetic moonshine model files: the real metadata keys and tensor names, a tiny geometry, a
// vocabulary whose first pieces are the special tokens, and deterministic weights. Tests change
// keys through the writer after `fill` and tensors through an edit callback.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct MoonshineIds {
    static constexpr int32_t kUnk = 0, kBos = 1, kEos = 2, kPad = 3, kFirstWord = 4;
};

struct MoonshineFixture {
    std::string variant;  // stt.variant; empty: not written
    int enc_n_layers = 1;
    int dec_n_layers = 2;
    int d_model = 16;
    int n_heads = 2;
    int enc_ffn_dim = 32;
    int dec_ffn_dim = 24;
    int n_vocab = 24;
    int max_position = 64;
    std::vector<int32_t> conv_channels = {16, 24, 16};
    std::vector<int32_t> kernel_sizes = {127, 7, 3};
    std::vector<int32_t> strides = {64, 3, 2};

    ggml_type matrix_type = GGML_TYPE_F32;
    uint64_t seed = 1;
    std::map<std::string, std::vector<float>> designed;  // ggml order, in place of drawn values

    // The decoder of successor_decoder (below) in place of the drawn one.
    void force_successors(const std::map<int32_t, int32_t> & next);

    std::vector<std::string> vocabulary() const;
    // Every tensor in the order of the model's weight table.
    std::vector<FixtureTensor> tensors() const;
    std::vector<float> values(const FixtureTensor & tensor) const;
    std::vector<float> values(const std::string & name) const;

    // The tokenizer keys of vocabulary().
    void fill_tokenizer(GgufWriter & w) const;
    void fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit = {}) const;
    void write(const std::string & path, const ParakeetFixture::TensorEdit & edit = {}) const;
};

// Designed decoder values ("dec." tensors, ggml order) that answer next[t] after token t (a token
// not in the map answers itself), whatever the encoder gives: one-hot embeddings, attention
// outputs zeroed, and layer 0's feed-forward moving each token's direction to its successor's.
// Needs n_vocab ≤ d_model = ffn_dim.
std::map<std::string, std::vector<float>> successor_decoder(int d_model, int n_vocab, int ffn_dim, int n_layers,
                                                            const std::map<int32_t, int32_t> & next);

// The successors of a decode: decoder start → w0 → … → w(n-1), then `last`.
std::map<int32_t, int32_t> successor_chain(int n, int32_t last);

// The tensors of encoder block l ("enc.blocks.l.": width d, attention width m, feed-forward f)
// and of decoder block l ("dec.blocks.l.": width D, gated feed-forward G), in binding order;
// the streaming architecture shares them.
void append_encoder_block(std::vector<FixtureTensor> & list, int l, int64_t d, int64_t m, int64_t f,
                          ggml_type matrix_type);
void append_decoder_block(std::vector<FixtureTensor> & list, int l, int64_t D, int64_t G, ggml_type matrix_type);

// Writes every tensor of the list with values(t), unless `edit` drops it (or changes its shape,
// then drawn values of the new shape are written).
template <class Fixture>
void write_tensors(GgufWriter & w, const Fixture & f, const ParakeetFixture::TensorEdit & edit) {
    for (FixtureTensor t : f.tensors()) {
        const std::vector<float> v = f.values(t);
        if (edit && !edit(t)) continue;
        int64_t n = 1;
        for (auto x : t.ne) n *= x;
        w.tensor(t.name, t.type, t.ne, static_cast<int64_t>(v.size()) == n ? v : f.values(t));
    }
}

}  // namespace sornak::test
