/*
 * Builds a tiny funasr_nano model file out of three parts: a SANM encoder, an adaptor that brings
 * its output to the decoder's width, and a decoder-only language model. Shapes and metadata come
 * from the same fields, and the vocabulary size from the tokenizer built here, so the parts fit
 * together. Weights are drawn from the seed unless a designed value stands in for them.
 */
#include "support/funasr_nano_fixture.h"

#include <stdexcept>

#include "support/sanm_fixture.h"

namespace sornak::test {

ByteBpeVocab FunAsrNanoFixture::tokenizer() {
    ByteBpeVocab v;
    for (const char * piece : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"}) v.add_control(piece);
    // "Ġ" is how byte-level BPE spells a leading space, so "Ġhello" is the piece for " hello".
    for (const char * word : {"system", "user", "assistant", "Ġhello", "Ġworld"}) v.add_word(word);
    v.set_eos("<|endoftext|>");
    return v;
}

DecoderLmFixture FunAsrNanoFixture::decoder() const {
    // The copy keeps the geometry and scales of `lm`, but its vocabulary, matrix type and block
    // prefix are overwritten. Setting those three on `lm` has no effect here; the first follows
    // the tokenizer and the second the fixture's own `matrix`.
    DecoderLmFixture d = lm;
    d.vocab = tokenizer().size();
    d.matrix = matrix;
    d.block_prefix = "dec.layers.";
    return d;
}

SanmEncoderShape FunAsrNanoFixture::encoder_shape() const {
    return {enc_n_blocks, enc_tp_blocks, enc_d_model, enc_n_heads, enc_d_ff, enc_kernel};
}

std::vector<FixtureTensor> FunAsrNanoFixture::tensors() const {
    std::vector<FixtureTensor> list;
    const int64_t m = enc_d_model, l = lm.hidden;
    // Only the weight takes the matrix type; biases and norms stay F32 whatever the test chooses.
    const auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name + ".weight", matrix, {in, out}, FixtureInit::kWeight});
        list.push_back({name + ".bias", GGML_TYPE_F32, {out}, FixtureInit::kBias});
    };
    const auto norm = [&](const std::string & name, int64_t width) {
        list.push_back({name + ".weight", GGML_TYPE_F32, {width}, FixtureInit::kNormScale});
        list.push_back({name + ".bias", GGML_TYPE_F32, {width}, FixtureInit::kBias});
    };
    append_sanm_encoder_tensors(&list, encoder_shape(), d_input(), matrix, conv);
    // With the defaults the width goes from 16 to 20 to 32, the last being the decoder's hidden
    // size, which the adaptor blocks then keep.
    linear("adaptor.linear1", m, ad_pre_ffn);
    linear("adaptor.linear2", ad_pre_ffn, l);
    for (int i = 0; i < ad_n_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i);
        norm(p + ".norm_attn", l);
        for (const char * x : {".attn.q", ".attn.k", ".attn.v", ".attn.out"}) linear(p + x, l, l);
        norm(p + ".norm_ffn", l);
        linear(p + ".ffn.fc1", l, ad_block_ffn);
        linear(p + ".ffn.fc2", ad_block_ffn, l);
    }
    // tensors() returns its list by value, so the list outlives the temporary decoder and its
    // elements can be moved out.
    for (FixtureTensor & t : decoder().tensors()) list.push_back(std::move(t));
    return list;
}

std::vector<float> FunAsrNanoFixture::values(const FixtureTensor & tensor) const {
    // Designed values win over the seed for any tensor, not just the decoder's. Their count is not
    // checked here; it has to be the product of the tensor's dimensions.
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

std::vector<float> FunAsrNanoFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void FunAsrNanoFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "funasr_nano");
    if (!variant.empty()) w.str("stt.variant", variant);
    const ByteBpeVocab vocab = tokenizer();
    vocab.fill(w);

    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
    write_sanm_encoder_keys(w, e, encoder_shape(), d_input());
    // The head width is derived, 32 / 4 = 8 by default, so the hidden size has to be a multiple of
    // ad_n_heads.
    w.u32(a + "n_blocks", ad_n_blocks)
        .u32(a + "encoder_dim", enc_d_model)
        .u32(a + "llm_dim", lm.hidden)
        .u32(a + "pre_ffn_dim", ad_pre_ffn)
        .u32(a + "block_ffn_dim", ad_block_ffn)
        .u32(a + "n_heads", ad_n_heads)
        .u32(a + "d_head", lm.hidden / ad_n_heads)
        .f32(a + "layer_norm_eps", ad_eps)
        .str(a + "activation", "relu")
        .u32(a + "downsample_rate", 1)
        .boolean(a + "use_low_frame_rate", low_frame_rate);
    // These keys come straight from `lm`, whose geometry decoder() leaves alone, and the
    // vocabulary size from the tokenizer, so they match the decoder tensors.
    w.u32(d + "n_layers", lm.n_layers)
        .u32(d + "hidden_size", lm.hidden)
        .u32(d + "intermediate_size", lm.intermediate)
        .u32(d + "n_heads", lm.n_heads)
        .u32(d + "n_kv_heads", lm.n_kv_heads)
        .u32(d + "head_dim", lm.head_dim)
        .u32(d + "vocab_size", vocab.size())
        .u32(d + "max_position_embeddings", max_position)
        .f32(d + "rms_norm_eps", lm.rms_eps)
        .f32(d + "rope_theta", lm.rope_theta)
        .boolean(d + "tie_word_embeddings", true)
        .str(d + "activation", "silu");
    // Stacking 3 frames of 8 bands gives 24 values, the same d_input() that the encoder keys and
    // tensors were given.
    write_fbank_frontend_keys(w, {num_mels, sample_rate, win_length, hop_length, lfr_m, lfr_n, "none"});
    w.boolean("stt.frontend.apply_cmvn", false);

    write_fixture_tensors(*this, tensors(), edit, w);
}

void FunAsrNanoFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
