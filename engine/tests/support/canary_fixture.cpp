/*
 * Produces a small synthetic Canary model file from the fixture's settings. The encoder tensors
 * and generated values are borrowed from the Parakeet fixture, while the decoder tensors,
 * vocabulary and metadata are laid out here. Writing goes through one path: fill adds the keys,
 * then each tensor with its values, after an optional edit that can change or drop it. Values set
 * by name in the designed map take precedence over generated ones, which lets a test fix the
 * model's output.
 */
#include "support/canary_fixture.h"

#include <stdexcept>

namespace sornak::test {
namespace {

// Position is the token id, so the order has to agree with the CanaryIds constants that are
// written as special ids. The last entry is the bare word-boundary mark U+2581.
const char * const kSpecial[] = {
    "<unk>",
    "<|endoftext|>",
    "<|startoftranscript|>",
    "<|startofcontext|>",
    "<|pnc|>",
    "<|nopnc|>",
    "<|noitn|>",
    "<|notimestamp|>",
    "<|nodiarize|>",
    "<|transcribe|>",
    "<|translate|>",
    "<|en|>",
    "<|de|>",
    "<|fr|>",
    "<|emo:undefined|>",
    "<pad>",
    "\xE2\x96\x81",
};

// The literals are split after the mark because a hex escape takes in every hex digit that
// follows: joined to "a", the escape \x81 would be read as \x81a.
const char * const kWords[] = {
    "\xE2\x96\x81"
    "hello",
    "\xE2\x96\x81"
    "world",
    "\xE2\x96\x81"
    "the",
    "\xE2\x96\x81"
    "a",
    "s",
    "e",
    "t",
    "n",
    "o",
    "\xE2\x96\x81"
    "is",
    "\xE2\x96\x81"
    "to",
    "r"};

}  // namespace

ParakeetFixture CanaryFixture::encoder() const {
    ParakeetFixture f;
    // A head has to be chosen for the borrowed fixture, but tensors() keeps only names that start
    // with "enc.", so nothing outside the encoder reaches the file.
    f.head = ParakeetHead::kCtc;
    f.n_layers = enc_n_layers;
    f.d_model = enc_d_model;
    f.n_heads = enc_n_heads;
    f.d_ff = enc_d_ff;
    f.conv_kernel = conv_kernel;
    f.subsampling_factor = subsampling_factor;
    f.subsampling_channels = subsampling_channels;
    f.use_bias = true;
    f.num_mels = 128;
    f.types = types;
    f.seed = seed;
    return f;
}

std::vector<std::string> CanaryFixture::vocabulary() const {
    std::vector<std::string> v(std::begin(kSpecial), std::end(kSpecial));
    // Both halves of the words spell the same pieces, as the sub-vocabularies of an aggregate
    // tokenizer do.
    const int half = (n_vocab - CanaryIds::kFirstWord) / 2;
    for (int i = static_cast<int>(v.size()); i < n_vocab; ++i) {
        // The index wraps at half, so both halves hold the same pieces in the same order. With
        // half = 20, offsets 3 and 23 both give w = 3, the piece for "a"; offset 15 is past the 12
        // listed words and becomes "w15" behind the mark. With an odd count, the last id wraps to
        // word 0.
        const size_t w = static_cast<size_t>(half > 0 ? (i - CanaryIds::kFirstWord) % half : 0);
        v.push_back(w < std::size(kWords) ? std::string(kWords[w])
                                          : "\xE2\x96\x81"
                                            "w" +
                                                std::to_string(w));
    }
    // Matters only when n_vocab is smaller than the special list, which is then cut short.
    v.resize(static_cast<size_t>(n_vocab));
    return v;
}

std::vector<FixtureTensor> CanaryFixture::tensors() const {
    std::vector<FixtureTensor> list;
    for (FixtureTensor & t : encoder().tensors())
        if (t.name.rfind("enc.", 0) == 0) list.push_back(std::move(t));
    // Shapes are in ggml order, input width first. Only the weight takes the configurable matrix
    // type; biases and norms stay F32.
    auto matrix = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name + ".weight", types.matrix, {in, out}, FixtureInit::kWeight});
        list.push_back({name + ".bias", GGML_TYPE_F32, {out}, FixtureInit::kBias});
    };
    auto norm = [&](const std::string & name, int64_t width) {
        list.push_back({name + ".weight", GGML_TYPE_F32, {width}, FixtureInit::kNormScale});
        list.push_back({name + ".bias", GGML_TYPE_F32, {width}, FixtureInit::kBias});
    };
    const int64_t D = dec_d_model, F = dec_d_ff, V = n_vocab;
    // The projection tensors and the encoder_decoder_proj key written by fill depend on the same
    // flag, so the file's metadata and its tensor list agree.
    if (encoder_decoder_proj) matrix("enc.proj", enc_d_model, D);
    list.push_back({"dec.embed.token.weight", GGML_TYPE_F32, {D, V}, FixtureInit::kNormScale});
    list.push_back({"dec.embed.pos_enc", GGML_TYPE_F32, {D, max_position}, FixtureInit::kBias});
    norm("dec.embed.norm", D);
    for (int l = 0; l < dec_n_layers; ++l) {
        const std::string p = "dec.layer." + std::to_string(l) + ".";
        norm(p + "norm1", D);
        for (const char * m : {"q", "k", "v", "o"}) matrix(p + "self_attn." + m, D, D);
        norm(p + "norm2", D);
        for (const char * m : {"q", "k", "v", "o"}) matrix(p + "cross_attn." + m, D, D);
        norm(p + "norm3", D);
        matrix(p + "ffn.up", D, F);
        matrix(p + "ffn.down", F, D);
    }
    norm("dec.norm", D);
    matrix("dec.head", D, V);
    return list;
}

std::vector<float> CanaryFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : encoder().values(tensor);
}

// With zero head weights the logits no longer depend on the hidden state and equal the bias: 10
// for the chosen token, 0 for the rest. In a vocabulary of 100, softmax gives that token about
// 22026 / (22026 + 99) = 0.996. The token must lie in 0 to n_vocab - 1, and the sizes are fixed at
// the time of the call, so set dec_d_model and n_vocab first.
void CanaryFixture::force_token(int32_t token) {
    designed["dec.head.weight"] = std::vector<float>(static_cast<size_t>(dec_d_model) * n_vocab, 0.0f);
    std::vector<float> bias(static_cast<size_t>(n_vocab), 0.0f);
    bias[static_cast<size_t>(token)] = 10.0f;
    designed["dec.head.bias"] = bias;
}

std::vector<float> CanaryFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void CanaryFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "canary");
    if (!variant.empty()) w.str("stt.variant", variant);

    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> token_types(vocab.size(), 1);
    for (size_t i = 0; i < vocab.size(); ++i) {
        // Scores fall by 1 per id (0, -1, -2 and so on), so of two single pieces the one with the
        // lower id scores higher.
        scores[i] = -static_cast<float>(i);
        // GGUF token types: 2 is unknown, 3 is control. Pieces from kSpace on keep type 1, normal
        // text.
        if (i < CanaryIds::kSpace) token_types[i] = i == CanaryIds::kUnk ? 2 : 3;
    }
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", token_types);
    w.u32("tokenizer.ggml.unknown_token_id", CanaryIds::kUnk);
    // Can be left out of the tokenizer keys; the endoftext_id among the special ids below is
    // written either way.
    if (tokenizer_eos) w.u32("tokenizer.ggml.eos_token_id", CanaryIds::kEndOfText);

    const std::string e = "stt.canary.encoder.", d = "stt.canary.decoder.", s = "stt.canary.special.";
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", enc_d_model)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "d_ff", enc_d_ff)
        .u32(e + "conv_kernel", conv_kernel)
        .u32(e + "subsampling_factor", subsampling_factor)
        .u32(e + "subsampling_channels", subsampling_channels)
        .u32(e + "pos_emb_max_len", pos_emb_max_len)
        .boolean(e + "use_bias", true);
    w.u32(d + "n_layers", dec_n_layers)
        .u32(d + "d_model", dec_d_model)
        .u32(d + "n_heads", dec_n_heads)
        .u32(d + "d_ff", dec_d_ff)
        .u32(d + "max_position", max_position)
        .u32(d + "vocab_size", n_vocab)
        .str(d + "activation", activation)
        .boolean(d + "pre_ln", true)
        .boolean(d + "encoder_decoder_proj", encoder_decoder_proj);
    w.str("stt.canary.tokenizer.prompt_format", prompt_format).boolean("stt.canary.tokenizer.single_sp", single_sp);
    if (!single_sp && lang_layout) {
        // The same split as in vocabulary(), so each language's range covers one full copy of the
        // words: "en" the first half, "de" the one right after it. The two computations must
        // change together.
        const int32_t half = (n_vocab - CanaryIds::kFirstWord) / 2;
        w.strs("stt.canary.tokenizer.lang_codes", {"en", "de"})
            .i32s("stt.canary.tokenizer.lang_offsets", {CanaryIds::kFirstWord, CanaryIds::kFirstWord + half})
            .i32s("stt.canary.tokenizer.lang_sizes", {half, half});
    }
    w.u32(s + "startoftranscript_id", CanaryIds::kStartOfTranscript)
        .u32(s + "endoftext_id", CanaryIds::kEndOfText)
        .u32(s + "pad_id", CanaryIds::kPad)
        .u32(s + "startofcontext_id", CanaryIds::kStartOfContext)
        .u32(s + "pnc_id", CanaryIds::kPnc)
        .u32(s + "nopnc_id", CanaryIds::kNoPnc)
        .u32(s + "noitn_id", CanaryIds::kNoItn)
        .u32(s + "notimestamp_id", CanaryIds::kNoTimestamp)
        .u32(s + "nodiarize_id", CanaryIds::kNoDiarize)
        .u32(s + "transcribe_id", CanaryIds::kTranscribe)
        .u32(s + "translate_id", CanaryIds::kTranslate)
        .u32(s + "lang.en_id", CanaryIds::kEn)
        .u32(s + "lang.de_id", CanaryIds::kDe)
        .u32(s + "lang.fr_id", CanaryIds::kFr);
    // Empty lists leave the key out altogether instead of writing an empty array.
    if (!languages.empty()) w.strs("general.languages", languages);
    if (!translation_pairs.empty()) w.strs("stt.translation.pairs", translation_pairs);

    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", 128)
        .u32("stt.frontend.sample_rate", sample_rate)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "per_feature")
        .f32("stt.frontend.dither", 1e-5f)
        .f32("stt.frontend.pre_emphasis", 0.97f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);

    // Taken by copy, so the edit can change name, type or shape without touching the fixture.
    for (FixtureTensor t : tensors()) {
        // Computed before the edit, so a renamed or retyped tensor keeps the data of its original
        // name.
        const std::vector<float> v = values(t);
        if (edit && !edit(t)) continue;
        int64_t n = 1;
        for (auto x : t.ne) n *= x;
        // The values are made again only when the edit changed the element count: {4, 8} turned
        // into {4, 9} needs 36 values instead of 32. A reshape to the same count keeps the first
        // data.
        w.tensor(t.name, t.type, t.ne, static_cast<int64_t>(v.size()) == n ? v : values(t));
    }
}

void CanaryFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
