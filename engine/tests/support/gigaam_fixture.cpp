/*
 * Builds tiny GGUF model files for tests from the geometry fields of GigaamFixture. Control runs
 * from write through fill, which writes the metadata, asks tensors for names, types and shapes,
 * and asks values for the numbers behind each shape. The force_ methods run before that: they
 * choose a head and store hand-made weights in `overrides`, which values prefers over generated
 * ones. Those weights are sized from the fields as they stand at the call, so set n_vocab and
 * d_model first.
 */
#include "support/gigaam_fixture.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sornak::test {
namespace {

using Init = GigaamTensor::Init;

// XOR-then-multiply hash over the bytes, used to give each tensor name its own random stream.
// Being spelled out here, it gives the same numbers under every standard library, which std::hash
// does not promise. The unsigned char keeps bytes above 0x7F from being sign-extended.
uint64_t name_hash(const std::string & s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// A quantised matrix needs whole blocks per row; otherwise Q8_0, then F16.
ggml_type fitting_type(ggml_type wanted, int64_t ne0) {
    // With a wanted type of 256-value blocks, a row of 32 falls back to Q8_0 (blocks of 32) and a
    // row of 16 to F16. F32 has a block size of 1, so it is kept for any row.
    if (ne0 % ggml_blck_size(wanted) == 0) return wanted;
    if (ne0 % ggml_blck_size(GGML_TYPE_Q8_0) == 0) return GGML_TYPE_Q8_0;
    return GGML_TYPE_F16;
}

// Collects the tensor descriptions in file order. Matrices go through fitting_type, while
// convolutions take their type as given, so that type's block size must divide the kernel width.
// Biases and norms stay F32 whatever types were asked for.
class TensorList {
  public:
    TensorList(ggml_type matrix, ggml_type conv) : matrix_(matrix), conv_(conv) {}
    void matrix(const std::string & name, std::vector<int64_t> ne) {
        const ggml_type t = fitting_type(matrix_, ne[0]);
        list_.push_back({name, t, std::move(ne), Init::kWeight});
    }
    void conv(const std::string & name, std::vector<int64_t> ne) {
        list_.push_back({name, conv_, std::move(ne), Init::kWeight});
    }
    void vec(const std::string & name, std::vector<int64_t> ne, Init init = Init::kBias) {
        list_.push_back({name, GGML_TYPE_F32, std::move(ne), init});
    }
    void norm(const std::string & name, int64_t width) {
        vec(name + ".weight", {width}, Init::kNormScale);
        vec(name + ".bias", {width});
    }
    void linear(const std::string & name, int64_t in, int64_t out) {
        matrix(name + ".weight", {in, out});
        vec(name + ".bias", {out});
    }
    // Moves the list out, so call it last.
    std::vector<GigaamTensor> take() { return std::move(list_); }

  private:
    ggml_type matrix_, conv_;
    std::vector<GigaamTensor> list_;
};

std::vector<float> zeros(int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); }

// Flat index into a matrix in ggml order, where `width` is ne[0], the input side, and `row` is the
// output.
size_t at(int64_t row, int64_t width, int64_t col) { return static_cast<size_t>(row * width + col); }

}  // namespace

std::vector<std::string> GigaamFixture::vocabulary() const {
    // The last literal is split because a hex escape takes in every hex digit that follows, and
    // the "a" would become part of \x81. An n_vocab below 5 simply cuts this list short; the blank
    // gets no piece.
    static const char * const base[] = {"<unk>", "\xE2\x96\x81hel", "lo", "\xE2\x96\x81world",
                                        ("\xE2\x96\x81"
                                         "a")};
    std::vector<std::string> v;
    for (int i = 0; i < n_vocab; ++i)
        v.push_back(i < static_cast<int>(std::size(base)) ? std::string(base[i]) : "\xE2\x96\x81w" + std::to_string(i));
    return v;
}

// `first` and the values in `next` must be classes in 0..n_vocab, since they index rows of the
// output matrix. Only LSTM layer 0 is designed, so the table holds for pred_n_layers of 1. A cycle
// in `next` never reaches the blank.
void GigaamFixture::force_transducer(int first, const std::map<int, int> & next) {
    head = GigaamHeadKind::kRnnt;
    const int64_t p = n_vocab, v = n_classes(), j = p + 1, d = d_model;
    pred_hidden = static_cast<int>(p);
    joint_hidden = static_cast<int>(j);
    std::vector<float> embed = zeros(v * p);
    // One-hot rows for the real tokens. The blank's row, the last one, stays zero, so feeding the
    // blank gives an empty memory.
    for (int64_t k = 0; k < p; ++k) embed[at(k, p, k)] = 1.0f;
    // Gates i, f, g, o: g follows the input, i and o open, f shut, so h = tanh(tanh(10 x)).
    std::vector<float> wx = zeros(4 * p * p), bias = zeros(4 * p);
    // Rows come in four blocks of p, one per gate. For token k the input is 1 at k: g = tanh(10) ≈
    // 1, sigmoid(20) ≈ 1 lets it in, and sigmoid(-20) ≈ 0 drops the old cell, so h[k] ≈ tanh(1) ≈
    // 0.76. The zero Wh keeps the previous output out of this as well.
    for (int64_t k = 0; k < p; ++k) {
        wx[at(2 * p + k, p, k)] = 10.0f;
        bias[static_cast<size_t>(k)] = 20.0f;
        bias[static_cast<size_t>(p + k)] = -20.0f;
        bias[static_cast<size_t>(3 * p + k)] = 20.0f;
    }
    // Joint hidden: the predictor's memory plus one constant unit. Logit k: 5 from the constant
    // unit when k is `first`, 10 × 0.76 from the memory of a token whose successor is k.
    std::vector<float> pred_w = zeros(j * p), pred_b = zeros(j), out_w = zeros(v * j);
    for (int64_t k = 0; k < p; ++k) pred_w[at(k, p, k)] = 1.0f;
    pred_b[static_cast<size_t>(p)] = 1.0f;
    out_w[at(first, j, p)] = 5.0f;
    // With first = 1 and next = {1: 2}, the empty memory leaves class 1 alone at 5. After token 1,
    // class 2 gets 7.6 and beats that 5. Token 2 has no successor, so the blank gets 7.6 and wins.
    for (int64_t k = 0; k < p; ++k) {
        const auto it = next.find(static_cast<int>(k));
        out_w[at(it == next.end() ? blank() : it->second, j, k)] = 10.0f;
    }
    overrides["pred.embed.weight"] = embed;
    overrides["pred.lstm.0.Wx"] = wx;
    overrides["pred.lstm.0.Wh"] = zeros(4 * p * p);
    overrides["pred.lstm.0.bias"] = bias;
    overrides["joint.enc.weight"] = zeros(d * j);
    overrides["joint.enc.bias"] = zeros(j);
    overrides["joint.pred.weight"] = pred_w;
    overrides["joint.pred.bias"] = pred_b;
    overrides["joint.out.weight"] = out_w;
    overrides["joint.out.bias"] = zeros(v);
}

// Zero weights cancel the encoder output, leaving the bias as the logits: 10 for `cls` and 0
// elsewhere. `cls` must lie in 0..n_vocab. Overrides left by force_transducer are not looked up,
// as tensors lists one head's names only.
void GigaamFixture::force_ctc(int cls) {
    head = GigaamHeadKind::kCtc;
    std::vector<float> bias = zeros(n_classes());
    bias[static_cast<size_t>(cls)] = 10.0f;
    overrides["head.ctc.weight"] = zeros(static_cast<int64_t>(d_model) * n_classes());
    overrides["head.ctc.bias"] = bias;
}

std::vector<GigaamTensor> GigaamFixture::tensors() const {
    TensorList t(matrix_type, conv_type);
    const int64_t d = d_model, f = d_ff, k = subs_kernel_size;
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, 201 for 400.
    t.vec("frontend.mel_filterbank", {n_fft / 2 + 1, num_mels}, Init::kFilterbank);
    t.vec("frontend.window", {win_length}, Init::kWindow);
    t.conv("enc.pre_encode.conv.0.weight", {k, num_mels, d});
    t.vec("enc.pre_encode.conv.0.bias", {d});
    t.conv("enc.pre_encode.conv.2.weight", {k, d, d});
    t.vec("enc.pre_encode.conv.2.bias", {d});
    for (int i = 0; i < n_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        t.norm(b + "norm_ff1", d);
        t.linear(b + "ff1.linear1", d, f);
        t.linear(b + "ff1.linear2", f, d);
        t.norm(b + "norm_conv", d);
        t.conv(b + "conv.pointwise1.weight", {1, d, 2 * d});
        t.vec(b + "conv.pointwise1.bias", {2 * d});
        // The middle dimension of 1 makes this depthwise: each of the d filters sees a single
        // channel.
        t.conv(b + "conv.depthwise.weight", {conv_kernel, 1, d});
        t.vec(b + "conv.depthwise.bias", {d});
        t.norm(b + "conv.ln", d);
        t.conv(b + "conv.pointwise2.weight", {1, d, d});
        t.vec(b + "conv.pointwise2.bias", {d});
        t.norm(b + "norm_attn", d);
        for (const char * p : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"})
            t.linear(b + p, d, d);
        t.norm(b + "norm_ff2", d);
        t.linear(b + "ff2.linear1", d, f);
        t.linear(b + "ff2.linear2", f, d);
        t.norm(b + "norm_out", d);
    }
    const int64_t v = n_classes();
    if (head == GigaamHeadKind::kCtc) {
        t.conv("head.ctc.weight", {1, d, v});
        t.vec("head.ctc.bias", {v});
    } else {
        const int64_t h = pred_hidden, j = joint_hidden;
        // One embedding row per class, the blank included. The embedding is as wide as the LSTM
        // state, which is why Wx and Wh share a shape, with the four gates stacked in 4 * h rows.
        t.matrix("pred.embed.weight", {h, v});
        for (int i = 0; i < pred_n_layers; ++i) {
            const std::string l = "pred.lstm." + std::to_string(i) + ".";
            t.matrix(l + "Wx", {h, 4 * h});
            t.matrix(l + "Wh", {h, 4 * h});
            t.vec(l + "bias", {4 * h});
        }
        t.linear("joint.enc", d, j);
        t.linear("joint.pred", h, j);
        t.linear("joint.out", j, v);
    }
    return t.take();
}

std::vector<float> GigaamFixture::values(const GigaamTensor & tensor) const {
    // fan_in is the product of all dimensions but the last, which counts outputs. A {5, 16, 16}
    // kernel has n = 1280 and fan_in = 80, so its weights lie within about ±0.11.
    int64_t n = 1, fan_in = 1;
    for (size_t i = 0; i < tensor.ne.size(); ++i) {
        n *= tensor.ne[i];
        if (i + 1 < tensor.ne.size()) fan_in *= tensor.ne[i];
    }
    // An override applies only when its element count matches the tensor. If an edit callback has
    // resized the tensor, generated values are used, so the count still fits the shape.
    if (const auto it = overrides.find(tensor.name);
        it != overrides.end() && static_cast<int64_t>(it->second.size()) == n)
        return it->second;
    if (tensor.init == Init::kWindow) {
        std::vector<float> w(static_cast<size_t>(n));
        // Periodic Hann: dividing by n rather than n - 1 puts the peak of 1 at i = 200 for a
        // length of 400, with no closing zero.
        for (int64_t i = 0; i < n; ++i)
            w[static_cast<size_t>(i)] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n));
        return w;
    }
    float centre = 0.0f, half = 1.0f;
    switch (tensor.init) {
        case Init::kWeight:
            half = 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(fan_in, 1)));
            break;
        case Init::kNormScale:
            centre = 1.0f, half = 0.1f;
            break;
        case Init::kBias:
            half = 0.05f;
            break;
        case Init::kFilterbank:
            // The range starts at 0, so no filter weight is negative.
            centre = 0.01f, half = 0.01f;
            break;
        case Init::kWindow:
            break;
    }
    // Seeding by name makes a tensor's values independent of its place in the list: dropping or
    // adding others leaves them unchanged, while renaming it draws new ones.
    std::vector<float> v =
        random_values(static_cast<size_t>(n), name_hash(tensor.name) ^ (seed * 0x9e3779b97f4a7c15ull), half);
    for (float & x : v) x += centre;
    return v;
}

void GigaamFixture::fill(GgufWriter & w, const TensorEdit & edit) const {
    w.str("general.architecture", "gigaam");
    if (!variant.empty()) w.str("stt.variant", variant);

    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> token_types(vocab.size(), 1);
    // Scores fall with the id (0, -1, -2, ...), so no two pieces tie.
    for (size_t i = 0; i < vocab.size(); ++i) scores[i] = -static_cast<float>(i);
    // Type 2 marks the unknown piece and 1 a normal one; id 0 must agree with unknown_token_id
    // below.
    if (!vocab.empty()) token_types[0] = 2;
    w.str("tokenizer.ggml.model", "bpe").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", token_types);
    w.u32("tokenizer.ggml.unknown_token_id", 0);

    const std::string e = "stt.gigaam.encoder.";
    w.str("stt.gigaam.head_kind", head == GigaamHeadKind::kCtc ? "ctc" : "rnnt");
    w.u32(e + "n_layers", n_layers)
        .u32(e + "d_model", d_model)
        .u32(e + "n_heads", n_heads)
        .u32(e + "d_ff", d_ff)
        .u32(e + "conv_kernel", conv_kernel)
        .u32(e + "subsampling_factor", 4)
        .u32(e + "subs_kernel_size", subs_kernel_size)
        .u32(e + "pos_emb_max_len", 5000)
        .u32(e + "feat_in", num_mels)
        .str(e + "self_attention_model", "rotary")
        .str(e + "conv_norm_type", "layer_norm");
    if (head == GigaamHeadKind::kCtc) {
        w.u32("stt.gigaam.head.feat_in", d_model).u32("stt.gigaam.head.num_classes", n_classes());
    } else {
        w.u32("stt.gigaam.predictor.hidden", pred_hidden)
            .u32("stt.gigaam.predictor.n_layers", pred_n_layers)
            .u32("stt.gigaam.predictor.vocab", n_classes())
            .u32("stt.gigaam.joint.hidden", joint_hidden)
            .u32("stt.gigaam.joint.num_classes", n_classes())
            .str("stt.gigaam.joint.activation", "relu");
    }
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", num_mels)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", n_fft)
        .u32("stt.frontend.win_length", win_length)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "none")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f)
        .boolean("stt.frontend.center", false)
        .str("stt.frontend.mel_norm", "slaney")
        .f32("stt.frontend.log_clamp_min", 1e-9f)
        .f32("stt.frontend.log_clamp_max", 1e9f);

    // `t` is a copy that the callback may alter. values runs after the edit, so it sees the new
    // name and shape, but the metadata above still describes the unedited geometry.
    for (GigaamTensor t : tensors()) {
        if (edit && !edit(t)) continue;
        w.tensor(t.name, t.type, t.ne, values(t));
    }
}

void GigaamFixture::write(const std::string & path, const TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
