/*
 * Turns the fields of GraniteFixture into a complete GGUF model. tensors() derives names and
 * shapes, values() supplies the numbers, and fill() writes the metadata keys and then the tensors,
 * reading the same fields. decoder() hands the shared settings to DecoderLmFixture, and
 * successor_cycle() stores designed weights that values() prefers to drawn ones. Fields are set
 * first, since successor_cycle() works from their values at the time of the call.
 */
#include "support/granite_fixture.h"

#include <stdexcept>

#include "support/granite_block_fixture.h"

namespace sornak::test {

ByteBpeVocab GraniteFixture::tokenizer() {
    ByteBpeVocab v;
    for (const char * piece : {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"})
        v.add_control(piece);
    // These words are already in byte-level spelling, where Ġ stands for the leading space; the
    // tags below are plain text and go through spelled() first.
    for (const char * word : {"Ġhello", "Ġworld", "Ġquick", "Ġfox", "Ġhi", "Ġyes"}) v.add_word(word);
    for (const char * tag : {" [T:45]", " [T:82]", "[Speaker 1]: ", "[Speaker 2]: "}) v.add(ByteBpeVocab::spelled(tag));
    v.set_eos("<|end_of_text|>");
    return v;
}

int32_t GraniteFixture::id(const std::string & text) {
    static const ByteBpeVocab vocab = tokenizer();
    // Control pieces are looked up as written, while other text needs its byte-level spelling. The
    // length test sends "<" and "<>" down the second path.
    if (text.size() > 2 && text.front() == '<' && text.back() == '>') return vocab.id(text);
    return vocab.id(ByteBpeVocab::spelled(text));
}

// Works on a copy of `lm`, so what a test puts in the members overwritten here has no effect. Each
// call reads the fields anew. logit_scale is a reciprocal: logits_scaling 4 gives 0.25.
DecoderLmFixture GraniteFixture::decoder() const {
    DecoderLmFixture d = lm;
    d.vocab = tokenizer().size();
    d.matrix = matrix;
    d.qk_norm = false;
    d.attn_scale = attention_multiplier;
    d.residual_scale = residual_multiplier;
    d.embed_scale = embedding_multiplier;
    d.logit_scale = 1.0f / logits_scaling;
    return d;
}

void GraniteFixture::successor_cycle(const std::vector<int32_t> & cycle) {
    decoder().successor_cycle(cycle, &designed);
    // An untied head is a tensor of its own and would otherwise get drawn values, so it takes the
    // embedding's designed ones. `tied` must therefore have its final value before this call.
    if (!tied) designed["dec.output.weight"] = designed["dec.token_embd.weight"];
}

std::vector<FixtureTensor> GraniteFixture::tensors() const {
    std::vector<FixtureTensor> list;
    // With the defaults h = 16, a = 2 * 8 = 16, ff = 32, cw = 32 and e = 16 * (1 + 1) = 32, where
    // the one entry of cat_hidden_layers adds the second 16. The int64_t cast makes the
    // multiplication itself 64-bit.
    const int64_t h = enc_hidden, a = int64_t{enc_n_heads} * enc_head_dim, ff = h * enc_ff_mult;
    const int64_t cw = h * enc_conv_expansion, out = enc_output_dim, p = prj_hidden, e = encoder_output_width();
    const auto linear = [&](const std::string & name, int64_t in, int64_t o) {
        list.push_back({name + ".weight", matrix, {in, o}, FixtureInit::kWeight});
        list.push_back({name + ".bias", GGML_TYPE_F32, {o}, FixtureInit::kBias});
    };
    const auto norm = [&](const std::string & name, int64_t width) {
        list.push_back({name + ".weight", GGML_TYPE_F32, {width}, FixtureInit::kNormScale});
        list.push_back({name + ".bias", GGML_TYPE_F32, {width}, FixtureInit::kBias});
    };
    linear("enc.input_linear", 2 * int64_t{num_mels}, h);
    linear("enc.ctc_proj", h, out);
    linear("enc.ctc_bypass", out, h);
    const granite_family::EncoderBlockShape block{h, a, ff, cw, enc_head_dim, enc_max_pos_emb, enc_conv_kernel};
    for (int n = 0; n < enc_n_layers; ++n) {
        const std::string b = "enc.blocks." + std::to_string(n) + ".";
        add_granite_block_tensors(list, b, '.', block, matrix, conv);
    }
    // The 3 queries are a fixed number, equal to window_size / downsample_rate at the defaults, 6
    // / 2; changing those fields leaves this shape as it is.
    list.push_back({"proj.query", matrix, {p, 3, 1}, FixtureInit::kWeight});
    linear("proj.linear", p, lm.hidden);
    norm("proj.qformer.final_norm", p);
    for (int n = 0; n < prj_n_layers; ++n) {
        const std::string b = "proj.qformer.blocks." + std::to_string(n) + ".";
        for (const char * x : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"}) linear(b + x, p, p);
        norm(b + "norm_self_attn", p);
        linear(b + "cross_attn.q", p, p);
        // Keys and values read the encoder's output, 32 wide by default, so they take `e` inputs
        // where the query takes `p`.
        linear(b + "cross_attn.k", e, p);
        linear(b + "cross_attn.v", e, p);
        linear(b + "cross_attn.out", p, p);
        norm(b + "norm_cross_attn", p);
        linear(b + "ffn.up", p, prj_intermediate);
        linear(b + "ffn.down", prj_intermediate, p);
        norm(b + "norm_ffn", p);
    }
    const DecoderLmFixture d = decoder();
    for (FixtureTensor & t : d.tensors()) list.push_back(std::move(t));
    if (!tied) list.push_back({"dec.output.weight", matrix, {lm.hidden, d.vocab}, FixtureInit::kWeight});
    return list;
}

// Designed values win by exact name and must hold as many numbers as the tensor has elements;
// other tensors are drawn from `seed`.
std::vector<float> GraniteFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

// Rebuilds the list and searches it, so a name outside the present geometry throws:
// enc.blocks.3.norm_ff1.weight does with the default three blocks, numbered 0 to 2.
std::vector<float> GraniteFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void GraniteFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "granite_speech");
    if (!variant.empty()) w.str("stt.variant", variant);
    const ByteBpeVocab vocab = tokenizer();
    vocab.fill(w);
    if (!chat_template.empty()) w.str("tokenizer.chat_template", chat_template);
    const std::pair<const char *, bool> capabilities[] = {{"stt.capability.word_timestamps", word_timestamps},
                                                          {"stt.capability.speaker_diarization", speaker_diarization},
                                                          {"stt.capability.vocabulary", vocabulary},
                                                          {"stt.capability.transcript_prefix", transcript_prefix}};
    for (const auto & [key, on] : capabilities)
        if (on) w.boolean(key, true);

    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "hidden", enc_hidden)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "head_dim", enc_head_dim)
        .u32(e + "input_dim", 2 * num_mels)
        .u32(e + "output_dim", enc_output_dim)
        .u32(e + "feedforward_mult", enc_ff_mult)
        .u32(e + "conv_kernel_size", enc_conv_kernel)
        .u32(e + "conv_expansion", enc_conv_expansion)
        .u32(e + "max_pos_emb", enc_max_pos_emb)
        .u32(e + "context_size", enc_context_size);
    if (!cat_hidden_layers.empty()) w.i32s(e + "cat_hidden_layers", cat_hidden_layers);
    w.u32(p + "n_layers", prj_n_layers)
        .u32(p + "hidden", prj_hidden)
        .u32(p + "intermediate", prj_intermediate)
        .u32(p + "n_heads", prj_n_heads)
        .u32(p + "encoder_hidden_size", encoder_output_width())
        .u32(p + "cross_attn_frequency", 1)
        .str(p + "hidden_act", "gelu")
        .f32(p + "layer_norm_eps", prj_eps)
        .u32(p + "max_pos_emb", 2048)
        .str(p + "position_embedding_type", "absolute");
    const DecoderLmFixture dec = decoder();
    // The multipliers go out as the fields hold them, so logits_scaling is written as 4, not as
    // the 0.25 that decoder() derives. vocab_size comes from `dec`, because decoder() sets the
    // vocabulary on its copy and not on `lm`.
    w.u32(d + "n_layers", lm.n_layers)
        .u32(d + "hidden_size", lm.hidden)
        .u32(d + "intermediate_size", lm.intermediate)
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
        .f32(d + "residual_multiplier", residual_multiplier);
    // Agrees with tensors(), which adds dec.output.weight itself only when `tied` is false.
    if (tied) w.boolean(d + "tie_word_embeddings", true);
    w.u32("stt.granite.audio_token_id", vocab.id("<|audio|>"))
        .u32("stt.granite.downsample_rate", downsample_rate)
        .u32("stt.granite.window_size", window_size);
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", num_mels)
        .u32("stt.frontend.sample_rate", sample_rate)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "per_utterance")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);

    write_fixture_tensors(*this, tensors(), edit, w);
}

void GraniteFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
