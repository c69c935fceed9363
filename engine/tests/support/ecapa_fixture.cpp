/*
 * Builds a tiny ecapa_tdnn model file from the fixture's public fields. The geometry fields and
 * the label list fix the tensor names and shapes, the seed and the per-tensor gains fix the
 * weights, and the same fields are written as metadata so that keys and shapes agree. A file is
 * made by putting keys, labels and then tensors into a GgufWriter and saving it. Nothing is
 * cached: each call reads the fields afresh, so a test changes them before it asks for tensors,
 * values or a file.
 */
#include "support/ecapa_fixture.h"

#include <stdexcept>

#include "support/moonshine_fixture.h"

namespace sornak::test {

// Replaces all three label lists together, because codes and names are parallel and the default
// aliases point at codes that are now gone. Index 7 gives "l007" and "Language 7". The width of
// the classifier output follows the number of codes, so tensors listed before this call no longer
// fit.
void EcapaFixture::numbered_labels(int n) {
    codes.clear();
    names.clear();
    aliases.clear();
    for (int i = 0; i < n; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "l%03d", i);
        codes.push_back(code);
        names.push_back("Language " + std::to_string(i));
    }
}

std::vector<FixtureTensor> EcapaFixture::tensors() const {
    std::vector<FixtureTensor> list;
    // A default type whose blocks do not divide the rows falls back to F16.
    auto typed = [&](const std::string & name, ggml_type fallback, int64_t row) {
        // A type set for this very name is taken as it is, without the block-size test below.
        if (const auto it = types.find(name); it != types.end()) return it->second;
        // With Q8_0, whose blocks hold 32 values, a default row of 16 falls back to F16, while
        // fc.weight with its rows of 2 * 48 = 96 keeps Q8_0.
        return row % ggml_blck_size(fallback) == 0 ? fallback : GGML_TYPE_F16;
    };
    auto vec = [&](const std::string & name, int64_t n, FixtureInit init) {
        list.push_back({name, GGML_TYPE_F32, {n}, init});
    };
    // Shapes are in ggml order, the row length first, so a matrix from `in` to `out` values is
    // {in, out}.
    auto matrix = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name, typed(name, matrix_type, in), {in, out}, FixtureInit::kWeight});
    };
    auto conv = [&](const std::string & name, const std::vector<int64_t> & ne) {
        list.push_back({name, typed(name, conv_type, ne[0]), ne, FixtureInit::kWeight});
    };
    // The bias and the batch norm take separate prefixes because they can sit at different levels:
    // "blk.0.conv.bias" goes with "blk.0.bn.scale".
    auto bias_and_norm = [&](const std::string & bias, const std::string & prefix, int64_t n) {
        vec(bias + ".bias", n, FixtureInit::kBias);
        vec(prefix + ".bn.scale", n, FixtureInit::kNormScale);
        vec(prefix + ".bn.shift", n, FixtureInit::kBias);
    };
    // By default H = 16, D = 2 and M = 48. D is an integer division, so H has to be a multiple of
    // 8 for eight groups of D to cover it.
    const int64_t N = num_mels, H = channels, D = channels / 8, M = 3 * H, A = attention_channels, S = se_channels,
                  E = embedding_dim, G = classifier_hidden, L = static_cast<int64_t>(codes.size());
    list.push_back({"frontend.mel_filterbank", GGML_TYPE_F32, {n_fft / 2 + 1, N}, FixtureInit::kBnVar});
    conv("blk.0.conv.weight", {N, H, kernel_sizes.at(0)});
    bias_and_norm("blk.0.conv", "blk.0", H);
    for (int i = 1; i <= 3; ++i) {
        const std::string p = "blk." + std::to_string(i);
        matrix(p + ".tdnn1.weight", H, H);
        bias_and_norm(p + ".tdnn1", p + ".tdnn1", H);
        // Seven convolutions go with the res2net_scale of 8 written by fill(); each works on one
        // group of D channels.
        for (int j = 0; j < 7; ++j) {
            const std::string b = p + ".res2." + std::to_string(j);
            conv(b + ".conv.weight", {D, D, kernel_sizes.at(static_cast<size_t>(i))});
            bias_and_norm(b + ".conv", b, D);
        }
        matrix(p + ".tdnn2.weight", H, H);
        bias_and_norm(p + ".tdnn2", p + ".tdnn2", H);
        matrix(p + ".se.c1.weight", H, S);
        vec(p + ".se.c1.bias", S, FixtureInit::kBias);
        matrix(p + ".se.c2.weight", S, H);
        vec(p + ".se.c2.bias", H, FixtureInit::kBias);
    }
    // The input of the aggregation layer is split over three matrices of row length H, which share
    // one bias and one norm of width M.
    for (const char * w : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) matrix(w, H, M);
    bias_and_norm("mfa", "mfa", M);
    for (const char * w : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"}) matrix(w, M, A);
    bias_and_norm("asp.tdnn", "asp.tdnn", A);
    matrix("asp.attn.weight", A, M);
    vec("asp.attn.bias", M, FixtureInit::kBias);
    matrix("fc.weight", 2 * M, E);
    vec("fc.bias", E, FixtureInit::kBias);
    matrix("cls.l1.weight", E, G);
    vec("cls.l1.bias", G, FixtureInit::kBias);
    matrix("cls.out.weight", G, L);
    vec("cls.out.bias", L, FixtureInit::kBias);
    return list;
}

std::vector<float> EcapaFixture::values(const FixtureTensor & tensor) const {
    ParakeetFixture draw;
    draw.seed = seed;
    std::vector<float> v = draw.values(tensor);
    // The gain is applied after the draw, so a gain of 2 gives exactly twice the values and leaves
    // the other tensors as they were.
    if (const auto it = gains.find(tensor.name); it != gains.end())
        for (float & x : v) x *= it->second;
    return v;
}

std::vector<float> EcapaFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

std::vector<float> EcapaFixture::stored_values(const FixtureTensor & tensor) const {
    return dequantized(tensor.type, values(tensor), tensor.ne.at(0));
}

void EcapaFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "ecapa_tdnn");
    if (!variant.empty()) w.str("stt.variant", variant);
    const std::string f = "stt.frontend.", e = "stt.ecapa_tdnn.";
    w.u32(f + "sample_rate", 16000)
        .u32(f + "n_fft", n_fft)
        .u32(f + "hop_length", hop_length)
        .u32(f + "win_length", win_length)
        .u32(f + "num_mels", num_mels)
        .str(f + "window", window)
        .str(f + "pad_mode", pad_mode)
        .f32(f + "log_clamp_min", log_clamp_min)
        .f32(f + "top_db", top_db)
        .str(f + "normalize", normalize);
    // The fifth entry is the aggregation width, M in tensors(). The fifth kernel size goes only
    // into its key, as tensors() reads entries 0 to 3.
    w.i32s(e + "channels", {channels, channels, channels, channels, 3 * channels})
        .i32s(e + "kernel_sizes", kernel_sizes)
        .i32s(e + "dilations", dilations)
        .u32(e + "res2net_scale", 8)
        .u32(e + "se_channels", se_channels)
        .u32(e + "attention_channels", attention_channels)
        .f32(e + "asp_eps", asp_eps)
        .u32(e + "embedding_dim", embedding_dim)
        .u32(e + "classifier_hidden", classifier_hidden)
        .f32(e + "classifier_leaky_slope", leaky_slope);
    w.strs("stt.langid.labels.codes", codes).strs("stt.langid.labels.names", names);
    if (!aliases.empty()) w.strs("stt.langid.labels.aliases", aliases);
    write_tensors(w, *this, edit);
}

void EcapaFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
