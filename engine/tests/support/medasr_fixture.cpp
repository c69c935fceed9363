/*
 * Builds a small speech model file from the fixture's geometry fields. One list of tensor names,
 * types and shapes drives the weights: filling a writer first stores the vocabulary and metadata,
 * then walks that list, gets values for each entry, lets the edit callback change or drop it, and
 * passes it on. Generated values depend on the tensor's name, shape and init kind and on the seed,
 * so a test can ask for a tensor by name and get the numbers that an unedited fill hands to the
 * writer.
 */
#include "support/medasr_fixture.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sornak::test {
namespace {

// Hashing the name gives a tensor its own random stream, which stays the same when other tensors
// are added, dropped or reordered. Multiplying the seed by a large odd constant makes neighbouring
// seeds change many bits of the result.
uint64_t name_seed(const std::string & name, uint64_t seed) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h ^ (seed * 0x9e3779b97f4a7c15ull);
}

}  // namespace

std::vector<std::string> MedAsrFixture::vocabulary() const {
    std::vector<std::string> v = {"<blank>", "<s>", "</s>", "<unk>"};
    // A piece's index is its token id. With vocab_size 12 and two words, ids 4 and 5 take the
    // words and ids 6 to 11 become w6 to w11 behind the word marker. Words that don't fit are left
    // out, and a size below 4 still yields the four special pieces.
    for (int i = 4; i < vocab_size; ++i) {
        const size_t w = static_cast<size_t>(i - 4);
        v.push_back(w < words.size() ? words[w] : "\xE2\x96\x81w" + std::to_string(i));
    }
    return v;
}

std::vector<MedAsrTensor> MedAsrFixture::tensors() const {
    using Init = MedAsrTensor::Init;
    std::vector<MedAsrTensor> list;
    const int64_t D = hidden, F = intermediate, K = conv_kernel, V = vocab_size;
    // Kept apart from n_mels so that a test can give the encoder another input width than the
    // filterbank has.
    const int64_t mel_in = num_mel_bins < 0 ? n_mels : num_mel_bins;
    auto vec = [&](const std::string & name, int64_t n, Init init = Init::kBias) {
        list.push_back({name, GGML_TYPE_F32, {n}, init});
    };
    auto mat = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name, matrix, {in, out}, Init::kWeight});
    };
    auto conv_t = [&](const std::string & name, std::vector<int64_t> ne) {
        list.push_back({name, conv, std::move(ne), Init::kWeight});
    };
    // A real FFT of n_fft samples has n_fft / 2 + 1 bins, so the default 512 gives a shape of {16,
    // 257}.
    list.push_back({"frontend.mel_filterbank", GGML_TYPE_F32, {n_mels, n_fft / 2 + 1}, Init::kFilterbank});
    list.push_back({"frontend.window", GGML_TYPE_F32, {win_length}, Init::kWindow});
    const std::string s = "enc.subsampling.";
    mat(s + "dense_0.weight", mel_in, D);
    vec(s + "dense_0.bias", D);
    conv_t(s + "conv_0.weight", {sub_kernel, D, D});
    vec(s + "conv_0.bias", D);
    conv_t(s + "conv_1.weight", {sub_kernel, D, sub_channels});
    vec(s + "conv_1.bias", sub_channels);
    mat(s + "dense_1.weight", sub_channels, D);
    vec(s + "dense_1.bias", D);
    for (int l = 0; l < n_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        vec(p + "norm_ff1.weight", D, Init::kNorm);
        mat(p + "ff1_up.weight", D, F);
        mat(p + "ff1_down.weight", F, D);
        vec(p + "norm_attn.weight", D, Init::kNorm);
        for (const char * m : {"attn_q", "attn_k", "attn_v", "attn_o"}) mat(p + m + ".weight", D, D);
        vec(p + "norm_conv.weight", D, Init::kNorm);
        // The first pointwise convolution gives 2 * D channels while the depthwise one works on D,
        // so the model has to halve them in between, as a gated linear unit does.
        conv_t(p + "conv_pointwise1.weight", {1, D, 2 * D});
        // The middle dimension is 1 because each depthwise filter sees a single channel; its
        // fan-in is therefore K, not K * D.
        conv_t(p + "conv_depthwise.weight", {K, 1, D});
        conv_t(p + "conv_pointwise2.weight", {1, D, D});
        vec(p + "conv_bn.weight", D, Init::kNorm);
        vec(p + "conv_bn.bias", D);
        vec(p + "conv_bn.running_mean", D, Init::kBnMean);
        vec(p + "conv_bn.running_var", D, Init::kBnVar);
        vec(p + "norm_ff2.weight", D, Init::kNorm);
        mat(p + "ff2_up.weight", D, F);
        mat(p + "ff2_down.weight", F, D);
        vec(p + "norm_post.weight", D, Init::kNorm);
    }
    vec("enc.out_norm.weight", D, Init::kNorm);
    conv_t("ctc.proj.weight", {1, D, V});
    vec("ctc.proj.bias", V);
    return list;
}

std::vector<float> MedAsrFixture::values(const MedAsrTensor & t) const {
    using Init = MedAsrTensor::Init;
    // Designed values win over the init kind and are returned as they are, without a look at the
    // shape in t.
    if (const auto it = designed.find(t.name); it != designed.end()) return it->second;
    int64_t n = 1;
    for (const int64_t x : t.ne) n *= x;
    // Product of all dimensions but the last, which holds the outputs and must not be zero. For
    // {3, 16, 16} it is 768 / 16 = 48, so the weights fall within about ±0.144.
    const int64_t fan_in = n / t.ne.back();
    std::vector<float> v = random_values(static_cast<size_t>(n), name_seed(t.name, seed), 1.0f);  // [-1, 1)
    const auto map = [&](float lo, float hi) {
        // Moves [-1, 1) linearly onto [lo, hi): for 0.8 and 1.2, a draw of -1 becomes 0.8 and a
        // draw of 0 becomes 1.0.
        for (float & x : v) x = lo + (x + 1.0f) * 0.5f * (hi - lo);
    };
    switch (t.init) {
        case Init::kWeight: {
            const float a = 1.0f / std::sqrt(static_cast<float>(fan_in > 0 ? fan_in : 1));
            map(-a, a);
            break;
        }
        case Init::kNorm:
            map(0.8f, 1.2f);
            break;
        case Init::kBias:
            map(-0.1f, 0.1f);
            break;
        case Init::kBnMean:
            map(-0.2f, 0.2f);
            break;
        // The range stays above zero, so dividing by the square root of a variance is well
        // defined.
        case Init::kBnVar:
            map(0.3f, 1.7f);
            break;
        case Init::kFilterbank:
            map(0.0f, 0.02f);
            break;
        // Symmetric Hann window that overwrites the random draw, so the seed has no effect here.
        // Dividing by n - 1 makes both ends zero; a window of one sample divides by 1 instead and
        // gets 0.
        case Init::kWindow:
            for (int64_t i = 0; i < n; ++i)
                v[static_cast<size_t>(i)] =
                    0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                           static_cast<float>(n > 1 ? n - 1 : 1));
            break;
    }
    return v;
}

// Searches the tensor list, so a name that exists only among the designed values throws as well.
std::vector<float> MedAsrFixture::values(const std::string & name) const {
    for (const MedAsrTensor & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void MedAsrFixture::fill(GgufWriter & w, const TensorEdit & edit) const {
    w.str("general.architecture", "medasr");
    if (!variant.empty()) w.str("stt.variant", variant);

    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> types(vocab.size(), 1);
    // Scores fall by one per id, so a lower id always scores higher. Types are 1 for words, 3
    // (control) for ids 0 to 2 and 2 (unknown) for id 3, in step with the special ids written
    // below.
    for (size_t i = 0; i < vocab.size(); ++i) {
        scores[i] = -static_cast<float>(i);
        if (i < 4) types[i] = i == 3 ? 2 : 3;
    }
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", types);
    w.u32("tokenizer.ggml.unknown_token_id", 3)
        .u32("tokenizer.ggml.bos_token_id", 1)
        .u32("tokenizer.ggml.eos_token_id", 2);

    const std::string e = "stt.medasr.encoder.";
    // The keys come from the same fields as the tensor shapes and must stay in step with them,
    // including the fallback for num_mel_bins. Zero heads are written as head_dim 0 instead of
    // dividing by zero; the defaults give 16 / 2 = 8.
    w.u32(e + "n_layers", static_cast<uint32_t>(n_layers))
        .u32(e + "hidden", static_cast<uint32_t>(hidden))
        .u32(e + "n_heads", static_cast<uint32_t>(n_heads))
        .u32(e + "n_kv_heads", static_cast<uint32_t>(n_heads))
        .u32(e + "head_dim", static_cast<uint32_t>(n_heads > 0 ? hidden / n_heads : 0))
        .u32(e + "intermediate", static_cast<uint32_t>(intermediate))
        .str(e + "hidden_act", "silu")
        .u32(e + "conv_kernel", static_cast<uint32_t>(conv_kernel))
        .f32(e + "conv_residual_w0", conv_w0)
        .f32(e + "conv_residual_w1", conv_w1)
        .f32(e + "ff_residual_w0", ff_w0)
        .f32(e + "ff_residual_w1", ff_w1)
        .f32(e + "layer_norm_eps", layer_norm_eps)
        .u32(e + "max_pos_emb", static_cast<uint32_t>(max_pos_emb))
        .f32(e + "batch_norm_momentum", 0.01f)
        .f32(e + "rope_theta", rope_theta)
        .str(e + "rope_type", rope_type)
        .u32(e + "num_mel_bins", static_cast<uint32_t>(num_mel_bins < 0 ? n_mels : num_mel_bins))
        .u32(e + "sub_kernel", static_cast<uint32_t>(sub_kernel))
        .u32(e + "sub_stride", static_cast<uint32_t>(sub_stride))
        .u32(e + "sub_channels", static_cast<uint32_t>(sub_channels))
        .u32(e + "sub_n_layers", static_cast<uint32_t>(sub_n_layers));
    w.u32("stt.medasr.ctc.vocab_size", static_cast<uint32_t>(vocab_size))
        .u32("stt.medasr.ctc.blank_id", static_cast<uint32_t>(blank_id));
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.sample_rate", static_cast<uint32_t>(sample_rate))
        .u32("stt.frontend.num_mels", static_cast<uint32_t>(n_mels))
        .u32("stt.frontend.n_fft", static_cast<uint32_t>(n_fft))
        .u32("stt.frontend.win_length", static_cast<uint32_t>(win_length))
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length))
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "none")
        .str("stt.frontend.pad_mode", "none")
        .str("stt.frontend.mel_norm", "slaney")
        .f32("stt.frontend.log_clamp_min", log_clamp_min)
        .f32("stt.frontend.mel_lower_hz", 0.0f)
        .f32("stt.frontend.mel_upper_hz", 8000.0f);

    for (MedAsrTensor t : tensors()) {
        // Drawn before the edit runs, so a tensor that the callback renames keeps the values of
        // its old name.
        const std::vector<float> v = values(t);
        if (edit && !edit(t)) continue;
        int64_t n = 1;
        for (const int64_t x : t.ne) n *= x;
        // A changed element count triggers a second draw: editing {16} to {8} leaves 16 values
        // against n = 8. A transposed shape has the same count and keeps the first values in their
        // old order.
        w.tensor(t.name, t.type, t.ne, static_cast<int64_t>(v.size()) == n ? v : values(t));
    }
}

void MedAsrFixture::write(const std::string & path, const TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
