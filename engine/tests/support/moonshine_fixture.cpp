/*
 * Builds a tiny encoder-decoder speech model file whose weights are drawn from a seed unless a
 * test designs them. The tensor list fixes names, shapes and order; values are looked up among the
 * designed ones first and otherwise drawn by the parakeet fixture's code. A designed decoder can
 * be installed that leads from each token to a chosen next one, which lets a test know the output
 * in advance. Install it after the geometry is set, because its array sizes come from those
 * fields, and before filling, which reads the values.
 */
#include "support/moonshine_fixture.h"

#include <algorithm>
#include <stdexcept>

namespace sornak::test {

std::map<std::string, std::vector<float>> successor_decoder(int d_model, int n_vocab, int ffn_dim, int n_layers,
                                                            const std::map<int32_t, int32_t> & next) {
    // Each token needs an axis of its own in the embedding space, hence n_vocab ≤ d_model, and the
    // identity in fc1 needs a feed-forward as wide as the model. The fixture's default geometry
    // (24 tokens, width 16, feed-forward 24) is refused, so a test must change it first.
    if (n_vocab > d_model || ffn_dim != d_model) throw std::invalid_argument("successor_decoder: geometry");
    std::map<std::string, std::vector<float>> designed;
    const auto D = static_cast<size_t>(d_model), V = static_cast<size_t>(n_vocab);
    std::vector<float> embd(D * V, 0.0f);
    // Token j owns D consecutive values and has its single 1 on axis j. The tensor list has no
    // separate output matrix, so this table also has to serve for scoring the tokens.
    for (size_t j = 0; j < V; ++j) embd[j * D + j] = 1.0f;
    designed["dec.token_embd.weight"] = embd;
    designed["dec.final_norm.weight"] = std::vector<float>(D, 1.0f);
    for (int l = 0; l < n_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        // Zeroed output projections make both attentions add nothing, whatever their drawn query,
        // key and value weights compute. That removes the influence of the audio and of earlier
        // tokens.
        designed[p + "self_attn.out.weight"] = std::vector<float>(D * D, 0.0f);
        designed[p + "cross_attn.out.weight"] = std::vector<float>(D * D, 0.0f);
        designed[p + "norm_ffn.weight"] = std::vector<float>(D, 1.0f);
        // fc1 [D, 2D]: the value half copies the input, the gate half is a constant 4.
        std::vector<float> fc1(D * 2 * D, 0.0f), fc1_b(2 * D, 0.0f), fc2(D * D, 0.0f);
        // Only the first layer moves to the successor. The others keep all-zero feed-forward
        // matrices and add nothing; if they had the same weights, the token would be moved on once
        // per layer.
        if (l == 0) {
            for (size_t o = 0; o < D; ++o) fc1[o * D + o] = 1.0f;
            std::fill(fc1_b.begin() + static_cast<std::ptrdiff_t>(D), fc1_b.end(), 4.0f);
            // fc2 [D, D]: input g goes to output next(g), strongly enough to outweigh the token itself.
            for (const auto & [from, to] : next) fc2[static_cast<size_t>(to) * D + static_cast<size_t>(from)] = 10.0f;
        }
        designed[p + "ffn.fc1.weight"] = fc1;
        designed[p + "ffn.fc1.bias"] = fc1_b;
        designed[p + "ffn.fc2.weight"] = fc2;
        designed[p + "ffn.fc2.bias"] = std::vector<float>(D, 0.0f);
    }
    return designed;
}

std::map<int32_t, int32_t> successor_chain(int n, int32_t last) {
    // For n = 3 and last = 2 the map is 1 → 4, 4 → 5, 5 → 6, 6 → 2. With n = 0 the start token
    // leads straight to last.
    std::map<int32_t, int32_t> next{{MoonshineIds::kBos, n > 0 ? MoonshineIds::kFirstWord : last}};
    for (int i = 0; i < n; ++i)
        next[MoonshineIds::kFirstWord + i] = i + 1 < n ? MoonshineIds::kFirstWord + i + 1 : last;
    return next;
}

void MoonshineFixture::force_successors(const std::map<int32_t, int32_t> & next) {
    // Replaces the designed entries of the same names and leaves others alone, so encoder values
    // set by a test survive.
    for (auto & [name, values] : successor_decoder(d_model, n_vocab, dec_ffn_dim, dec_n_layers, next))
        designed[name] = std::move(values);
}

std::vector<std::string> MoonshineFixture::vocabulary() const {
    std::vector<std::string> v = {"<unk>", "<s>", "</s>", "<pad>"};
    // Words are numbered from 0, not by id: id 4 is w0, and with 24 pieces the last one, id 23, is
    // w19.
    for (int i = MoonshineIds::kFirstWord; i < n_vocab; ++i)
        v.push_back("\xE2\x96\x81w" + std::to_string(i - MoonshineIds::kFirstWord));
    // Matters only for sizes below 4, where it cuts the special pieces: n_vocab = 2 keeps the
    // first two.
    v.resize(static_cast<size_t>(n_vocab));
    return v;
}

void append_encoder_block(std::vector<FixtureTensor> & list, int l, int64_t d, int64_t m, int64_t f,
                          ggml_type matrix_type) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    list.push_back({p + "norm_attn.weight", GGML_TYPE_F32, {d}, FixtureInit::kNormScale});
    // Attention width m may differ from block width d: q, k and v map d to m, and the output
    // matrix maps back so the result fits the residual sum.
    for (const char * name : {"q", "k", "v"})
        list.push_back({p + "attn." + name + ".weight", matrix_type, {d, m}, FixtureInit::kWeight});
    list.push_back({p + "attn.out.weight", matrix_type, {m, d}, FixtureInit::kWeight});
    list.push_back({p + "norm_ffn.weight", GGML_TYPE_F32, {d}, FixtureInit::kNormScale});
    list.push_back({p + "ffn.fc1.weight", matrix_type, {d, f}, FixtureInit::kWeight});
    list.push_back({p + "ffn.fc1.bias", GGML_TYPE_F32, {f}, FixtureInit::kBias});
    list.push_back({p + "ffn.fc2.weight", matrix_type, {f, d}, FixtureInit::kWeight});
    list.push_back({p + "ffn.fc2.bias", GGML_TYPE_F32, {d}, FixtureInit::kBias});
}

void append_decoder_block(std::vector<FixtureTensor> & list, int l, int64_t D, int64_t G, ggml_type matrix_type) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    auto mat = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({p + name, matrix_type, {in, out}, FixtureInit::kWeight});
    };
    list.push_back({p + "norm_self.weight", GGML_TYPE_F32, {D}, FixtureInit::kNormScale});
    for (const char * name : {"q", "k", "v", "out"}) mat(std::string("self_attn.") + name + ".weight", D, D);
    list.push_back({p + "norm_cross.weight", GGML_TYPE_F32, {D}, FixtureInit::kNormScale});
    for (const char * name : {"q", "k", "v", "out"}) mat(std::string("cross_attn.") + name + ".weight", D, D);
    list.push_back({p + "norm_ffn.weight", GGML_TYPE_F32, {D}, FixtureInit::kNormScale});
    // Twice the width that fc2 reads, because one half gates the other. With D = 16 and G = 24,
    // fc1 is {16, 48} and fc2 is {24, 16}; the bias must follow the doubled width.
    mat("ffn.fc1.weight", D, 2 * G);
    list.push_back({p + "ffn.fc1.bias", GGML_TYPE_F32, {2 * G}, FixtureInit::kBias});
    mat("ffn.fc2.weight", G, D);
    list.push_back({p + "ffn.fc2.bias", GGML_TYPE_F32, {D}, FixtureInit::kBias});
}

std::vector<FixtureTensor> MoonshineFixture::tensors() const {
    std::vector<FixtureTensor> list;
    auto vec = [&](const std::string & name, int64_t n, FixtureInit init) {
        list.push_back({name, GGML_TYPE_F32, {n}, init});
    };
    const int64_t D = d_model, F = enc_ffn_dim, G = dec_ffn_dim, V = n_vocab;
    const auto & c = conv_channels;
    const auto & k = kernel_sizes;
    // The convolutions stay F32 whatever matrix_type says. Both lists need at least three entries,
    // and the last channel count has to equal d_model, since the norm that follows is D wide.
    list.push_back({"enc.conv.0.weight", GGML_TYPE_F32, {k[0], 1, c[0]}, FixtureInit::kWeight});
    list.push_back({"enc.conv.1.weight", GGML_TYPE_F32, {k[1], c[0], c[1]}, FixtureInit::kWeight});
    vec("enc.conv.1.bias", c[1], FixtureInit::kBias);
    list.push_back({"enc.conv.2.weight", GGML_TYPE_F32, {k[2], c[1], c[2]}, FixtureInit::kWeight});
    vec("enc.conv.2.bias", c[2], FixtureInit::kBias);
    vec("enc.conv.norm.weight", D, FixtureInit::kNormScale);
    vec("enc.conv.norm.bias", D, FixtureInit::kBias);
    vec("enc.final_norm.weight", D, FixtureInit::kNormScale);
    for (int l = 0; l < enc_n_layers; ++l) append_encoder_block(list, l, D, D, F, matrix_type);
    list.push_back({"dec.token_embd.weight", matrix_type, {D, V}, FixtureInit::kWeight});
    vec("dec.final_norm.weight", D, FixtureInit::kNormScale);
    for (int l = 0; l < dec_n_layers; ++l) append_decoder_block(list, l, D, G, matrix_type);
    return list;
}

std::vector<float> MoonshineFixture::values(const FixtureTensor & tensor) const {
    if (const auto it = designed.find(tensor.name); it != designed.end()) return it->second;
    // Serves only as a generator: the tensor brings its own name, shape and init kind, so the seed
    // is all that has to be copied over.
    ParakeetFixture draw;
    draw.seed = seed;
    return draw.values(tensor);
}

std::vector<float> MoonshineFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void MoonshineFixture::fill_tokenizer(GgufWriter & w) const {
    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> token_types(vocab.size(), 1);
    for (size_t i = 0; i < vocab.size(); ++i) {
        scores[i] = -static_cast<float>(i);
        // Type 2 marks the unknown piece and 3 the other special ones; words keep the 1 they were
        // filled with.
        if (i < MoonshineIds::kFirstWord) token_types[i] = i == MoonshineIds::kUnk ? 2 : 3;
    }
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", token_types);
    w.u32("tokenizer.ggml.unknown_token_id", MoonshineIds::kUnk);
}

void MoonshineFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "moonshine");
    if (!variant.empty()) w.str("stt.variant", variant);

    fill_tokenizer(w);

    const std::string m = "stt.moonshine.", e = m + "encoder.", d = m + "decoder.";
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", d_model)
        .u32(e + "n_heads", n_heads)
        .u32(e + "ffn_dim", enc_ffn_dim)
        .str(e + "activation", "gelu");
    w.u32(d + "n_layers", dec_n_layers)
        .u32(d + "d_model", d_model)
        .u32(d + "n_heads", n_heads)
        .u32(d + "ffn_dim", dec_ffn_dim)
        .str(d + "activation", "silu")
        .u32(d + "vocab_size", n_vocab)
        .u32(d + "max_position_embeddings", max_position);
    // The decoder starts from the same id at which successor_chain begins; if they differed, a
    // forced chain would not be entered at its first link.
    w.u32(m + "bos_token_id", MoonshineIds::kBos)
        .u32(m + "eos_token_id", MoonshineIds::kEos)
        .u32(m + "pad_token_id", MoonshineIds::kPad)
        .u32(m + "decoder_start_token_id", MoonshineIds::kBos);
    w.i32s(m + "conv_stem.channels", conv_channels)
        .i32s(m + "conv_stem.kernel_sizes", kernel_sizes)
        .i32s(m + "conv_stem.strides", strides);
    w.str("stt.frontend.type", "raw").u32("stt.frontend.sample_rate", 16000);

    // Passing the fixture itself lets designed values take effect, and the values are fetched
    // before edit sees the tensor.
    write_tensors(w, *this, edit);
}

void MoonshineFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
