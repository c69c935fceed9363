/*
 * Builds a small encoder-decoder speech model whose encoder tensors come from ParakeetFixture and
 * whose decoder tensors are listed here. tensors() gives names, types and shapes, and values()
 * supplies the numbers, taking a designed vector if there is one and otherwise the parakeet
 * generator's. force_token() works only through that designed map, so it must run before fill().
 * fill() writes the metadata from the same fields that shape the tensors, then passes each tensor
 * through the edit callback on its way to the writer.
 */
#include "support/cohere_fixture.h"

#include <stdexcept>

namespace sornak::test {

ParakeetFixture CohereFixture::encoder() const {
    ParakeetFixture e;
    e.head = ParakeetHead::kCtc;
    e.n_layers = enc_n_layers;
    e.d_model = enc_d_model;
    e.n_heads = enc_n_heads;
    e.d_ff = enc_d_ff;
    e.conv_kernel = conv_kernel;
    e.subsampling_channels = subsampling_channels;
    e.num_mels = num_mels;
    e.types = types;
    e.seed = seed;
    return e;
}

std::vector<std::string> CohereFixture::vocabulary() const {
    // The position in this list is the token id, so the order must match CohereIds. The fourth
    // piece is the UTF-8 form of the word-boundary mark U+2581, standing alone as kSpace.
    std::vector<std::string> v = {"<unk>",
                                  "<|endoftext|>",
                                  "<|startoftranscript|>",
                                  "\xE2\x96\x81",
                                  "<|startofcontext|>",
                                  "<|emo:undefined|>",
                                  "<|en|>",
                                  "<|fr|>",
                                  "<|pnc|>",
                                  "<|noitn|>",
                                  "<|notimestamp|>",
                                  "<|nodiarize|>"};
    // Ordinary words fill the ids from 12 up: with n_vocab 24 they run from w0 at id 12 to w11 at
    // id 23. The hex escape ends before the "w" because that is not a hex digit.
    for (int i = CohereIds::kFirstWord; i < n_vocab; ++i)
        v.push_back("\xE2\x96\x81w" + std::to_string(i - CohereIds::kFirstWord));
    // This matters only when n_vocab is below 12: at 10 the loop above adds nothing and the last
    // two special pieces are cut off.
    v.resize(static_cast<size_t>(n_vocab));
    return v;
}

std::vector<FixtureTensor> CohereFixture::tensors() const {
    std::vector<FixtureTensor> list;
    // Only the encoder part of the parakeet list is wanted; whatever its CTC head setting adds
    // under another prefix is left out.
    for (FixtureTensor & t : encoder().tensors())
        if (t.name.rfind("enc.", 0) == 0) list.push_back(std::move(t));
    auto vec = [&](const std::string & name, std::vector<int64_t> ne, FixtureInit init = FixtureInit::kBias) {
        list.push_back({name, GGML_TYPE_F32, std::move(ne), init});
    };
    auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        // Shapes are in ggml order, input width first. Only these weights and the token embedding
        // follow types.matrix; what goes through vec() stays F32 whatever matrix type a test
        // picks.
        list.push_back({name + ".weight", types.matrix, {in, out}, FixtureInit::kWeight});
        vec(name + ".bias", {out});
    };
    auto norm = [&](const std::string & name, int64_t width) {
        vec(name + ".weight", {width}, FixtureInit::kNormScale);
        vec(name + ".bias", {width});
    };
    const int64_t D = dec_hidden, F = dec_inner;
    linear("enc_dec_proj", enc_d_model, D);
    list.push_back({"dec.embed.token.weight", types.matrix, {D, n_vocab}, FixtureInit::kWeight});
    vec("dec.embed.pos_enc", {D, max_seq_len}, FixtureInit::kWeight);
    norm("dec.embed.norm", D);
    for (int l = 0; l < dec_n_layers; ++l) {
        // Each block contributes 26 tensors: three norms and ten linear layers, with a weight and
        // a bias apiece.
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        norm(p + "norm_self", D);
        for (const char * m : {"q", "k", "v", "out"}) linear(p + "self_attn." + m, D, D);
        norm(p + "norm_cross", D);
        for (const char * m : {"q", "k", "v", "out"}) linear(p + "cross_attn." + m, D, D);
        norm(p + "norm_ff", D);
        linear(p + "ff.dense_in", D, F);
        linear(p + "ff.dense_out", F, D);
    }
    norm("dec.final_norm", D);
    // The head has a bias but no weight matrix of its own, since the output projection is tied to
    // the token embedding.
    vec("head.bias", {n_vocab});
    return list;
}

std::vector<float> CohereFixture::values(const FixtureTensor & tensor) const {
    if (const auto it = designed.find(tensor.name); it != designed.end()) return it->second;
    return encoder().values(tensor);
}

void CohereFixture::force_token(int32_t token) {
    std::vector<float> bias(static_cast<size_t>(n_vocab), 0.0f);
    // The token indexes the vector directly, so it must lie in 0 to n_vocab - 1, and n_vocab must
    // already have its final value. The other weights keep their drawn values.
    bias[static_cast<size_t>(token)] = 100.0f;
    designed["head.bias"] = bias;
}

std::vector<float> CohereFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void CohereFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "cohere_asr");
    if (!variant.empty()) w.str("stt.variant", variant);

    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> token_types(vocab.size(), 1);
    for (size_t i = 0; i < vocab.size(); ++i) {
        // Scores fall by one per id (0, -1, -2 and so on), so no two pieces tie and a lower id has
        // the higher score.
        scores[i] = -static_cast<float>(i);
        // kSpace sits among the special ids but is an ordinary piece, so it keeps type 1 like the
        // words; kUnk gets 2 and the other specials 3.
        if (i < CohereIds::kFirstWord && i != CohereIds::kSpace) token_types[i] = i == CohereIds::kUnk ? 2 : 3;
    }
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", token_types);
    w.u32("tokenizer.ggml.unknown_token_id", CohereIds::kUnk)
        .u32("tokenizer.ggml.bos_token_id", CohereIds::kBos)
        .u32("tokenizer.ggml.eos_token_id", CohereIds::kEos);

    const std::string e = "stt.cohere.encoder.", d = "stt.cohere.decoder.";
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", enc_d_model)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "d_ff", enc_d_ff)
        .u32(e + "conv_kernel", conv_kernel)
        .u32(e + "subsampling_factor", 8)
        .u32(e + "subsampling_channels", subsampling_channels)
        .u32(e + "pos_emb_max_len", pos_emb_max_len);
    w.u32(d + "n_layers", dec_n_layers)
        .u32(d + "hidden_size", dec_hidden)
        .u32(d + "n_heads", dec_n_heads)
        .u32(d + "inner_size", dec_inner)
        .u32(d + "max_seq_len", max_seq_len)
        .str(d + "activation", "relu");
    w.u32("stt.cohere.decoder_start_token_id", CohereIds::kBos);
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", num_mels)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", 160)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "per_feature")
        .f32("stt.frontend.dither", 1e-5f)
        .f32("stt.frontend.pre_emphasis", 0.97f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);

    for (FixtureTensor t : tensors()) {
        // Values are taken before the edit, under the original name and shape, so a tensor that
        // the callback renames still carries its original numbers.
        const std::vector<float> v = values(t);
        if (edit && !edit(t)) continue;
        int64_t n = 1;
        for (auto x : t.ne) n *= x;
        // An edit that keeps the element count keeps the values: {16, 24} turned into {24, 16} is
        // still 384 numbers. When the count changes, values() is asked again with the edited
        // tensor.
        w.tensor(t.name, t.type, t.ne, static_cast<int64_t>(v.size()) == n ? v : values(t));
    }
}

void CohereFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
