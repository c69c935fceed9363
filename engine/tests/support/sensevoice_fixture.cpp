#include "support/sensevoice_fixture.h"

#include <algorithm>
#include <stdexcept>

namespace sornak::test {
namespace {

constexpr size_t kControlEnd = 13;  // ids 1 … 12 are control pieces

}  // namespace

std::vector<std::string> SenseVoiceFixture::vocabulary() {
    return {"<unk>",
            "<s>",
            "</s>",
            "<|zh|>",
            "<|en|>",
            "<|yue|>",
            "<|ja|>",
            "<|ko|>",
            "<|nospeech|>",
            "<|HAPPY|>",
            "<|Speech|>",
            "<|withitn|>",
            "<|woitn|>",
            "\xE2\x96\x81hello",
            "\xE2\x96\x81world",
            "\xE2\x96\x81good"};
}

int32_t SenseVoiceFixture::id(const std::string & piece) {
    const std::vector<std::string> v = vocabulary();
    const auto it = std::find(v.begin(), v.end(), piece);
    if (it == v.end()) throw std::invalid_argument("no piece " + piece);
    return static_cast<int32_t>(it - v.begin());
}

std::vector<FixtureTensor> SenseVoiceFixture::tensors() const {
    std::vector<FixtureTensor> list;
    const int64_t m = d_model, di = d_input();
    const auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name + ".weight", matrix, {in, out}, FixtureInit::kWeight});
        list.push_back({name + ".bias", GGML_TYPE_F32, {out}, FixtureInit::kBias});
    };
    const auto norm = [&](const std::string & name, int64_t width) {
        list.push_back({name + ".weight", GGML_TYPE_F32, {width}, FixtureInit::kNormScale});
        list.push_back({name + ".bias", GGML_TYPE_F32, {width}, FixtureInit::kBias});
    };
    const auto sanm = [&](const std::string & p, int64_t in) {
        norm(p + ".norm_attn", in);
        linear(p + ".attn.qkv", in, 3 * m);
        linear(p + ".attn.out", m, m);
        list.push_back({p + ".attn.fsmn.weight", conv, {kernel, 1, m}, FixtureInit::kWeight});
        norm(p + ".norm_ffn", m);
        linear(p + ".ffn.fc1", m, d_ff);
        linear(p + ".ffn.fc2", d_ff, m);
    };
    list.push_back({"frontend.cmvn.shift", GGML_TYPE_F32, {di}, FixtureInit::kBias});
    list.push_back({"frontend.cmvn.scale", GGML_TYPE_F32, {di}, FixtureInit::kNormScale});
    list.push_back({"enc.embed.weight", GGML_TYPE_F32, {di, 16}, FixtureInit::kNormScale});
    sanm("enc.encoders0.0", di);
    for (int i = 0; i < n_blocks - 1; ++i) sanm("enc.encoders." + std::to_string(i), m);
    norm("enc.after_norm", m);
    for (int i = 0; i < tp_blocks; ++i) sanm("enc.tp_encoders." + std::to_string(i), m);
    norm("enc.tp_norm", m);
    linear("ctc.head", m, vocab_size());
    return list;
}

std::vector<float> SenseVoiceFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

std::vector<float> SenseVoiceFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void SenseVoiceFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "sensevoice");
    if (!variant.empty()) w.str("stt.variant", variant);
    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> types(vocab.size(), 1);
    for (size_t i = 0; i < vocab.size(); ++i) {
        scores[i] = -static_cast<float>(i);
        if (i == 0)
            types[i] = 2;
        else if (i < kControlEnd)
            types[i] = 3;
    }
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", types);
    w.u32("tokenizer.ggml.unknown_token_id", 0)
        .u32("tokenizer.ggml.bos_token_id", 1)
        .u32("tokenizer.ggml.eos_token_id", 2);

    const std::string e = "stt.sensevoice.encoder.", s = "stt.sensevoice.special.";
    w.u32(e + "n_blocks", n_blocks)
        .u32(e + "tp_blocks", tp_blocks)
        .u32(e + "d_model", d_model)
        .u32(e + "d_input", d_input())
        .u32(e + "n_heads", n_heads)
        .u32(e + "d_ff", d_ff)
        .u32(e + "kernel_size", kernel)
        .u32(e + "sanm_shift", 0)
        .str(e + "attention_type", "sanm")
        .boolean(e + "normalize_before", true);
    w.u32(s + "lang_auto", lang_auto)
        .u32(s + "lang_zh", lang_zh)
        .u32(s + "lang_en", lang_en)
        .u32(s + "lang_yue", lang_yue)
        .u32(s + "lang_ja", lang_ja)
        .u32(s + "lang_ko", lang_ko)
        .u32(s + "lang_nospeech", lang_nospeech)
        .u32(s + "withitn", withitn)
        .u32(s + "woitn", woitn);
    w.str("stt.frontend.type", "kaldi_fbank_lfr")
        .u32("stt.frontend.num_mels", num_mels)
        .u32("stt.frontend.sample_rate", sample_rate)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", win_length)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hamming")
        .str("stt.frontend.normalize", "per_feature")
        .str("stt.frontend.fbank_style", "kaldi_htk")
        .f32("stt.frontend.dither", 0.0f)
        .boolean("stt.frontend.upscale_samples", true)
        .boolean("stt.frontend.snip_edges", true)
        .u32("stt.frontend.lfr_m", lfr_m)
        .u32("stt.frontend.lfr_n", lfr_n);

    write_fixture_tensors(*this, tensors(), edit, w);
}

void SenseVoiceFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
