/*
 * Derives a small GGUF model from one set of fields: tensors() gives names and shapes, fill() the
 * matching metadata, and values() the numbers, with entries in `designed` taking the place of
 * drawn ones. The methods that design weights size their data from the fields as they stand, so
 * the geometry is set before they are called. The encoder has a second output head for BPE
 * classes, whose width follows from tokenizer().
 */
#include "support/granite_nar_fixture.h"

#include <stdexcept>

#include "support/granite_block_fixture.h"

namespace sornak::test {

ByteBpeVocab GraniteNarFixture::tokenizer() {
    ByteBpeVocab v;
    v.add_control("<|end_of_text|>");
    for (const char * word : {"Ġhello", "Ġworld", "Ġquick", "Ġfox"}) v.add_word(word);
    v.set_eos("<|end_of_text|>");
    return v;
}

int32_t GraniteNarFixture::id(const std::string & text) {
    static const ByteBpeVocab vocab = tokenizer();
    if (text.size() > 2 && text.front() == '<' && text.back() == '>') return vocab.id(text);
    return vocab.id(ByteBpeVocab::spelled(text));
}

DecoderLmFixture GraniteNarFixture::decoder() const {
    DecoderLmFixture d = lm;
    d.vocab = tokenizer().size();
    d.matrix = matrix;
    d.qk_norm = false;
    d.own_head = false;
    d.attn_scale = attention_multiplier;
    d.residual_scale = residual_multiplier;
    d.embed_scale = embedding_multiplier;
    // The file stores the divisor logits_scaling, 4 by default; the decoder fixture gets its
    // reciprocal, 0.25.
    d.logit_scale = 1.0f / logits_scaling;
    return d;
}

void GraniteNarFixture::successor_cycle(const std::vector<int32_t> & cycle) {
    decoder().successor_cycle(cycle, &designed);
}

// With all weights zero, the head's output is its bias whatever the frame holds: 5 for
// `bpe_class`, 0 for the rest. Class 0 is the blank and token t is class t + 1, so id(" hello") +
// 1 names that word. The class must lie in 0 to bpe_output_dim() - 1, as it indexes the bias
// directly.
void GraniteNarFixture::constant_bpe_class(int32_t bpe_class) {
    designed["enc.ctc_bpe.weight"] = std::vector<float>(static_cast<size_t>(enc_hidden) * bpe_output_dim(), 0.0f);
    std::vector<float> bias(static_cast<size_t>(bpe_output_dim()), 0.0f);
    bias[static_cast<size_t>(bpe_class)] = 5.0f;
    designed["enc.ctc_bpe.bias"] = bias;
}

void GraniteNarFixture::certain_blank() {
    designed["enc.ctc_proj.weight"] = std::vector<float>(static_cast<size_t>(enc_hidden) * enc_output_dim, 0.0f);
    std::vector<float> bias(static_cast<size_t>(enc_output_dim), 0.0f);
    // After a softmax over the six default classes, each other class gets about e^-200, or 1e-87,
    // which a float rounds to zero, so the blank's share is exactly 1. A bias of 5 would leave it
    // near 0.97.
    bias[0] = 200.0f;
    designed["enc.ctc_proj.bias"] = bias;
}

std::vector<FixtureTensor> GraniteNarFixture::tensors() const {
    std::vector<FixtureTensor> list;
    const int64_t h = enc_hidden, a = int64_t{enc_n_heads} * enc_head_dim, ff = h * enc_ff_mult;
    const int64_t cw = h * enc_conv_expansion, p = prj_hidden;
    const auto linear = [&](const std::string & name, int64_t in, int64_t o) {
        list.push_back({name + ".weight", matrix, {in, o}, FixtureInit::kWeight});
        list.push_back({name + ".bias", GGML_TYPE_F32, {o}, FixtureInit::kBias});
    };
    const auto norm = [&](const std::string & name, int64_t width) {
        list.push_back({name + ".weight", GGML_TYPE_F32, {width}, FixtureInit::kNormScale});
        list.push_back({name + ".bias", GGML_TYPE_F32, {width}, FixtureInit::kBias});
    };
    linear("enc.input_linear", 2 * int64_t{num_mels}, h);
    linear("enc.ctc_proj", h, enc_output_dim);
    linear("enc.ctc_bypass", enc_output_dim, h);
    linear("enc.ctc_bpe", h, bpe_output_dim());
    const granite_family::EncoderBlockShape block{h, a, ff, cw, enc_head_dim, enc_max_pos_emb, enc_conv_kernel};
    for (int n = 0; n < enc_n_layers; ++n) {
        const std::string b = "enc.blocks." + std::to_string(n) + ".";
        add_granite_block_tensors(list, b, '_', block, matrix, conv);
    }
    // The input width grows with the number of captured layers: two captures of 16 give 32. An
    // empty layer_indices still counts as one capture and gives 16.
    linear("prj.layer_projector", h * n_captures(), p);
    norm("prj.out_norm", p);
    linear("prj.out_linear", p, lm.hidden);
    // One query per downsampled frame: 4 / 2 = 2. The division drops any remainder, so 5 / 2 would
    // also give 2. The queries and window positions stay F32 whatever `matrix` is.
    list.push_back({"prj.query", GGML_TYPE_F32, {p, block_size / downsample_rate, 1}, FixtureInit::kWeight});
    list.push_back({"prj.window_positions", GGML_TYPE_F32, {p, block_size, 1}, FixtureInit::kWeight});
    // One norm per capture, each as wide as a single encoder layer, not as the projector's whole
    // input.
    for (int n = 0; n < n_captures(); ++n) norm("prj.layer_norms." + std::to_string(n), h);
    for (int n = 0; n < prj_n_layers; ++n) {
        const std::string b = "prj.blocks." + std::to_string(n) + ".";
        norm(b + "norm_attn", p);
        // Keys and values take `p` inputs like the query, since layer_projector outputs that
        // width; in GraniteFixture they take the encoder's output width.
        for (const char * x : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) linear(b + x, p, p);
        norm(b + "norm_ffn", p);
        linear(b + "ffn_fc1", p, p * prj_mlp_ratio);
        linear(b + "ffn_fc2", p * prj_mlp_ratio, p);
    }
    for (FixtureTensor & t : decoder().tensors()) list.push_back(std::move(t));
    return list;
}

std::vector<float> GraniteNarFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

// Goes through tensors(), so a name must exist in the present geometry even if `designed` has an
// entry for it; otherwise std::invalid_argument is thrown.
std::vector<float> GraniteNarFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void GraniteNarFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "granite_speech_nar");
    if (!variant.empty()) w.str("stt.variant", variant);
    const ByteBpeVocab vocab = tokenizer();
    vocab.fill(w);
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", d = "stt.granite_nar.text.";
    // These keys repeat numbers that tensors() builds shapes from, so both must change together:
    // input_dim is the input width of enc.input_linear, 2 * 8 = 16. self_cond_layer uses integer
    // division, 3 / 2 = 1.
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "hidden", enc_hidden)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "head_dim", enc_head_dim)
        .u32(e + "input_dim", 2 * num_mels)
        .u32(e + "output_dim", enc_output_dim)
        .u32(e + "bpe_output_dim", bpe_output_dim())
        .u32(e + "bpe_pool_window", bpe_pool_window)
        .u32(e + "self_cond_layer", enc_n_layers / 2)
        .u32(e + "feedforward_mult", enc_ff_mult)
        .u32(e + "conv_kernel_size", enc_conv_kernel)
        .u32(e + "conv_expansion", enc_conv_expansion)
        .u32(e + "max_pos_emb", enc_max_pos_emb)
        .u32(e + "context_size", enc_context_size);
    if (write_blank_id) w.u32(e + "bpe_blank_id", bpe_blank_id);
    if (!layer_indices.empty()) w.i32s(e + "layer_indices", layer_indices);
    // num_encoder_layers is written even when layer_indices is empty, as 1, to match the input
    // width of layer_projector.
    w.u32(p + "n_layers", prj_n_layers)
        .u32(p + "hidden", prj_hidden)
        .u32(p + "mlp_ratio", prj_mlp_ratio)
        .u32(p + "n_heads", prj_n_heads)
        .u32(p + "encoder_dim", enc_hidden)
        .u32(p + "num_encoder_layers", n_captures())
        .u32(p + "block_size", block_size)
        .u32(p + "downsample_rate", downsample_rate)
        .u32(p + "llm_dim", lm.hidden)
        .f32(p + "layernorm_eps", prj_eps);
    const DecoderLmFixture dec = decoder();
    w.u32(d + "n_layers", lm.n_layers)
        .u32(d + "hidden", lm.hidden)
        .u32(d + "intermediate", lm.intermediate)
        .u32(d + "n_heads", lm.n_heads)
        .u32(d + "n_kv_heads", lm.n_kv_heads)
        .u32(d + "head_dim", lm.head_dim)
        .str(d + "hidden_act", "silu")
        .f32(d + "rms_norm_eps", lm.rms_eps)
        .f32(d + "rope_theta", lm.rope_theta)
        .u32(d + "max_position_embeddings", max_position)
        .u32(d + "vocab_size", static_cast<uint32_t>(dec.vocab))
        .f32(d + "embedding_multiplier", embedding_multiplier)
        .f32(d + "logits_scaling", logits_scaling)
        .f32(d + "attention_multiplier", attention_multiplier)
        .f32(d + "residual_multiplier", residual_multiplier)
        .u32(d + "bos_id", 0)
        .u32(d + "eos_id", vocab.id("<|end_of_text|>"))
        .u32(d + "pad_id", 0);
    // At the default 16000 Hz, the 400-sample window lasts 25 ms and the 160-sample hop 10 ms. The
    // window is fixed in samples, so another sample_rate changes its duration.
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.sample_rate", sample_rate)
        .u32("stt.frontend.num_mels", num_mels)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "per_utterance");
    write_fixture_tensors(*this, tensors(), edit, w);
}

void GraniteNarFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
