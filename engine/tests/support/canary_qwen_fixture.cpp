#include "support/canary_qwen_fixture.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "text/unicode.h"

namespace sornak::test {

ParakeetFixture CanaryQwenFixture::encoder() const {
    ParakeetFixture f;
    f.head = ParakeetHead::kCtc;
    f.n_layers = enc_n_layers;
    f.d_model = enc_d_model;
    f.n_heads = enc_n_heads;
    f.d_ff = enc_d_ff;
    f.conv_kernel = conv_kernel;
    f.subsampling_factor = 8;
    f.subsampling_channels = subsampling_channels;
    f.use_bias = true;
    f.num_mels = 128;
    f.types = types;
    f.seed = seed;
    return f;
}

std::vector<std::string> CanaryQwenFixture::vocabulary() {
    std::vector<std::string> v;
    for (int b = 0; b < 256; ++b) v.push_back(unicode::byte_to_utf8(static_cast<uint8_t>(b)));
    for (const char * piece :
         {"us", "use", "user", "assistant", "<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"})
        v.emplace_back(piece);
    return v;
}

std::vector<FixtureTensor> CanaryQwenFixture::tensors() const {
    std::vector<FixtureTensor> list;
    for (FixtureTensor & t : encoder().tensors())
        if (t.name.rfind("enc.", 0) == 0) list.push_back(std::move(t));
    const int64_t H = hidden, I = intermediate, G = int64_t{n_kv_heads} * head_dim;
    list.push_back({"enc.proj.weight", types.matrix, {enc_d_model, H}, FixtureInit::kWeight});
    list.push_back({"enc.proj.bias", GGML_TYPE_F32, {H}, FixtureInit::kBias});
    list.push_back({"dec.token_embd.weight", lm_matrix, {H, CanaryQwenIds::kCount}, FixtureInit::kWeight});
    list.push_back({"dec.output_norm.weight", GGML_TYPE_F32, {H}, FixtureInit::kNormScale});
    for (int l = 0; l < dec_n_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        list.push_back({p + "norm_attn.weight", GGML_TYPE_F32, {H}, FixtureInit::kNormScale});
        list.push_back({p + "norm_ffn.weight", GGML_TYPE_F32, {H}, FixtureInit::kNormScale});
        list.push_back({p + "attn.q.weight", lm_matrix, {H, H}, FixtureInit::kWeight});
        list.push_back({p + "attn.k.weight", lm_matrix, {H, G}, FixtureInit::kWeight});
        list.push_back({p + "attn.v.weight", lm_matrix, {H, G}, FixtureInit::kWeight});
        list.push_back({p + "attn.o.weight", lm_matrix, {H, H}, FixtureInit::kWeight});
        list.push_back({p + "attn.q_norm.weight", GGML_TYPE_F32, {head_dim}, FixtureInit::kNormScale});
        list.push_back({p + "attn.k_norm.weight", GGML_TYPE_F32, {head_dim}, FixtureInit::kNormScale});
        list.push_back({p + "ffn.gate.weight", lm_matrix, {H, I}, FixtureInit::kWeight});
        list.push_back({p + "ffn.up.weight", lm_matrix, {H, I}, FixtureInit::kWeight});
        list.push_back({p + "ffn.down.weight", lm_matrix, {I, H}, FixtureInit::kWeight});
    }
    return list;
}

std::vector<float> CanaryQwenFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : encoder().values(tensor);
}

std::vector<float> CanaryQwenFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void CanaryQwenFixture::successor_cycle(const std::vector<int32_t> & cycle) {
    const int64_t H = hidden, I = intermediate, V = CanaryQwenIds::kCount;
    if (H < 3 || I < 2 || cycle.empty()) throw std::invalid_argument("successor_cycle: geometry too small");
    // Cycle tokens: (cos θ, sin θ) in dimensions 0 and 1 and a constant 1 in the last dimension,
    // which keeps the feed-forward's gate open; every other token embeds to zero.
    std::vector<float> embd(static_cast<size_t>(H * V), 0.0f);
    const double step = 2.0 * std::numbers::pi / static_cast<double>(cycle.size());
    for (size_t k = 0; k < cycle.size(); ++k) {
        float * row = &embd[static_cast<size_t>(cycle[k] * H)];
        row[0] = static_cast<float>(std::cos(step * static_cast<double>(k)));
        row[1] = static_cast<float>(std::sin(step * static_cast<double>(k)));
        row[H - 1] = 1.0f;
    }
    designed["dec.token_embd.weight"] = embd;
    designed["dec.output_norm.weight"] = std::vector<float>(static_cast<size_t>(H), 1.0f);
    // After the norm a cycle token is α x with α = 1 / rms(x); the gate then reads K α on its first
    // two rows, where SiLU is linear to 1e-8, so the block adds K α² · down · up · x.
    const double alpha = 1.0 / std::sqrt(2.0 / static_cast<double>(H) + rms_eps);
    const double k_gate = 20.0 / alpha;
    const double c = std::cos(step) - 1.0, s = std::sin(step), scale = 1.0 / (k_gate * alpha * alpha);
    for (int l = 0; l < dec_n_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        designed[p + "norm_ffn.weight"] = std::vector<float>(static_cast<size_t>(H), 1.0f);
        designed[p + "attn.o.weight"] = std::vector<float>(static_cast<size_t>(H * H), 0.0f);
        std::vector<float> gate(static_cast<size_t>(H * I), 0.0f), up(gate.size(), 0.0f);
        std::vector<float> down(static_cast<size_t>(I * H), 0.0f);
        if (l == dec_n_layers - 1) {
            // ggml order: element (in j, out i) of an [in, out] matrix sits at i × in + j.
            gate[static_cast<size_t>(0 * H + H - 1)] = gate[static_cast<size_t>(1 * H + H - 1)] =
                static_cast<float>(k_gate);
            // (R − 1) / (K α²) on dimensions 0 and 1, R the turn by one step.
            up[0] = static_cast<float>(c * scale);
            up[1] = static_cast<float>(-s * scale);
            up[static_cast<size_t>(H)] = static_cast<float>(s * scale);
            up[static_cast<size_t>(H + 1)] = static_cast<float>(c * scale);
            down[0] = 1.0f;
            down[static_cast<size_t>(I + 1)] = 1.0f;
        }
        designed[p + "ffn.gate.weight"] = gate;
        designed[p + "ffn.up.weight"] = up;
        designed[p + "ffn.down.weight"] = down;
    }
}

void CanaryQwenFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "canary_qwen");
    if (!variant.empty()) w.str("stt.variant", variant);

    std::vector<std::string> vocab = vocabulary();
    std::vector<int32_t> token_types(vocab.size(), 1);
    for (int32_t id = CanaryQwenIds::kEndOfText; id < CanaryQwenIds::kCount; ++id)
        token_types[static_cast<size_t>(id)] = 3;
    w.str("tokenizer.ggml.model", "gpt2").str("tokenizer.ggml.pre", "qwen2").strs("tokenizer.ggml.tokens", vocab);
    w.i32s("tokenizer.ggml.token_type", token_types).strs("tokenizer.ggml.merges", {"u s", "us e", "use r"});
    w.u32("tokenizer.ggml.eos_token_id", CanaryQwenIds::kEndOfText);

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

    for (FixtureTensor t : tensors()) {
        std::vector<float> v = values(t);
        if (edit && !edit(t)) continue;
        int64_t n = 1;
        for (int64_t x : t.ne) n *= x;
        // A reshaped tensor gets drawn values of its new shape.
        if (static_cast<int64_t>(v.size()) != n) v = encoder().values(t);
        w.tensor(t.name, t.type, t.ne, v);
    }
}

void CanaryQwenFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
