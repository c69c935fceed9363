/*
 * Assembles a tiny speech model from two shared fixtures: encoder() maps this struct's fields onto
 * a ParakeetFixture, decoder() maps others onto a DecoderLmFixture, and tensors() joins their
 * lists around a projection. Both are built afresh on each call, so a changed field shows up in
 * the next tensors(), values() or fill(). values() looks in the designed map before it draws
 * anything, which is how successor_cycle() steers the model's answers. fill() writes the metadata
 * first and the tensors last.
 */
#include "support/canary_qwen_fixture.h"

#include <stdexcept>

namespace sornak::test {

ParakeetFixture CanaryQwenFixture::encoder() const {
    ParakeetFixture f;
    f.head = ParakeetHead::kCtc;
    f.n_layers = enc_n_layers;
    f.d_model = enc_d_model;
    f.n_heads = enc_n_heads;
    f.d_ff = enc_d_ff;
    f.conv_kernel = conv_kernel;
    // The factor 8 here and the 128 mel bands below are repeated as literals in fill(); change
    // both places together, or the metadata will disagree with the encoder's geometry.
    f.subsampling_factor = 8;
    f.subsampling_channels = subsampling_channels;
    f.use_bias = true;
    f.num_mels = 128;
    f.types = types;
    f.seed = seed;
    return f;
}

ByteBpeVocab CanaryQwenFixture::tokenizer() {
    // The order of these calls must follow CanaryQwenIds, whose constants are plain numbers: after
    // the 256 byte pieces, "user" takes 256 to 258, "assistant" 259 and the control pieces 260 to
    // 263. A piece added in between would shift every later id.
    ByteBpeVocab v;
    v.add_word("user");  // "us", "use", "user"
    v.add("assistant");
    for (const char * piece : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"}) v.add_control(piece);
    v.set_eos("<|endoftext|>");
    return v;
}

DecoderLmFixture CanaryQwenFixture::decoder() const {
    DecoderLmFixture d;
    d.n_layers = dec_n_layers;
    d.hidden = hidden;
    d.intermediate = intermediate;
    d.n_heads = n_heads;
    d.n_kv_heads = n_kv_heads;
    d.head_dim = head_dim;
    d.vocab = CanaryQwenIds::kCount;
    d.rms_eps = rms_eps;
    d.rope_theta = rope_theta;
    d.matrix = lm_matrix;
    return d;
}

std::vector<FixtureTensor> CanaryQwenFixture::tensors() const {
    std::vector<FixtureTensor> list;
    for (FixtureTensor & t : encoder().tensors())
        if (t.name.rfind("enc.", 0) == 0) list.push_back(std::move(t));
    // The projection bridges the two widths, so its input is enc_d_model and its output the
    // language model's hidden size. It follows the encoder's matrix type, not lm_matrix.
    list.push_back({"enc.proj.weight", types.matrix, {enc_d_model, hidden}, FixtureInit::kWeight});
    list.push_back({"enc.proj.bias", GGML_TYPE_F32, {hidden}, FixtureInit::kBias});
    for (FixtureTensor & t : decoder().tensors()) list.push_back(std::move(t));
    return list;
}

std::vector<float> CanaryQwenFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    // Language model tensors without a designed value are also drawn by the encoder fixture's
    // generator.
    return it != designed.end() ? it->second : encoder().values(tensor);
}

std::vector<float> CanaryQwenFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void CanaryQwenFixture::successor_cycle(const std::vector<int32_t> & cycle) {
    // The designed vectors are sized from the geometry at this moment, so set hidden,
    // intermediate, the heads and the layer count before calling.
    decoder().successor_cycle(cycle, &designed);
}

void CanaryQwenFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "canary_qwen");
    if (!variant.empty()) w.str("stt.variant", variant);

    tokenizer().fill(w);

    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.";
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", enc_d_model)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "d_ff", enc_d_ff)
        .u32(e + "conv_kernel", conv_kernel)
        .u32(e + "subsampling_factor", 8)
        .u32(e + "subsampling_channels", subsampling_channels)
        .u32(e + "pos_emb_max_len", 5000);
    w.u32("stt.canary_qwen.perception.output_dim", hidden)
        .i32("stt.canary_qwen.perception.audio_locator_id", CanaryQwenIds::kAudio);
    w.u32(d + "n_layers", dec_n_layers)
        .u32(d + "hidden_size", hidden)
        .u32(d + "intermediate_size", intermediate)
        .u32(d + "n_heads", n_heads)
        .u32(d + "n_kv_heads", n_kv_heads)
        .u32(d + "head_dim", head_dim)
        .u32(d + "max_position_embeddings", max_position)
        .u32(d + "vocab_size", CanaryQwenIds::kCount)
        .f32(d + "rms_norm_eps", rms_eps)
        .f32(d + "rope_theta", rope_theta)
        .boolean(d + "tie_word_embeddings", true);
    w.u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.num_mels", 128)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", 160)
        .f32("stt.frontend.pre_emphasis", 0.97f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "constant")
        .str("stt.frontend.normalize", "per_feature");

    write_fixture_tensors(*this, tensors(), edit, w);
}

void CanaryQwenFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
