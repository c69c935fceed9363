/*
 * Generates a small whisper GGUF model: vocabulary and metadata keys, then tensors that are either
 * drawn from a seed or taken from `designed`. A drawn tensor's seed comes from its position in
 * `tensors()`, which lets `values` return by name what `fill` writes without storing it.
 * `force_successors` designs decoder weights that act as a lookup table from token to next token,
 * and `force_when_seen` patches those weights with one exception that depends on the context, so
 * it has to run second. Both size their arrays from the geometry fields, which must not change
 * afterwards.
 */
#include "support/whisper_fixture.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace sornak::test {

// A token's id is its position, so the order and number of pieces here must agree with the
// WhisperIds constants.
std::vector<std::string> WhisperFixture::vocabulary() const {
    std::vector<std::string> v;
    for (char c = 'a'; c < 'a' + WhisperIds::kEndOfText; ++c) v.emplace_back(1, c);
    if (encodes_text) {
        v[WhisperIds::kSpace] = "\u0120";
        v[WhisperIds::kComma] = ",";
        v[WhisperIds::kColon] = ":";
        v[WhisperIds::kGlossary] = "\u0120Glossary";
    }
    for (const char * special : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>",
                                 "<|transcribe|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"})
        v.emplace_back(special);
    // Timestamps step by 0.02 s in integer arithmetic: i = 75 gives 75 / 50 = 1 and 25 * 2 = 50,
    // hence <|1.50|>. They fill the ids up to kVocab.
    for (int i = 0; static_cast<int>(v.size()) < WhisperIds::kVocab; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "<|%d.%02d|>", i / 50, i % 50 * 2);
        v.emplace_back(text);
    }
    // `vocab_size` is not derived from this list, so a test that adds tokens has to set it as
    // well.
    v.insert(v.end(), extra_tokens.begin(), extra_tokens.end());
    return v;
}

void WhisperFixture::fill_keys(GgufWriter & w) const {
    const auto u = [](int v) { return static_cast<uint32_t>(v); };
    w.str("general.architecture", "whisper");
    w.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", vocabulary());
    w.u32("tokenizer.ggml.eos_token_id", u(WhisperIds::kEndOfText));
    // Each merge extends the result of the one before by a letter, so eight merges join the nine
    // symbols of the word into a single piece.
    if (encodes_text)
        w.strs("tokenizer.ggml.merges", {"\u0120 G", "\u0120G l", "\u0120Gl o", "\u0120Glo s", "\u0120Glos s",
                                         "\u0120Gloss a", "\u0120Glossa r", "\u0120Glossar y"});
    if (!variant.empty()) w.str("stt.variant", variant);
    if (!languages.empty()) w.strs("general.languages", languages);
    w.u32("stt.whisper.encoder.n_layers", u(enc_n_layers))
        .u32("stt.whisper.encoder.d_model", u(d_model))
        .u32("stt.whisper.encoder.n_heads", u(n_heads))
        .u32("stt.whisper.encoder.ffn_dim", u(ffn_dim))
        .u32("stt.whisper.encoder.num_mel_bins", u(n_mels))
        .u32("stt.whisper.encoder.max_source_positions", u(max_source_positions))
        .str("stt.whisper.encoder.activation", "gelu")
        .u32("stt.whisper.decoder.n_layers", u(dec_n_layers))
        .u32("stt.whisper.decoder.d_model", u(d_model))
        .u32("stt.whisper.decoder.n_heads", u(n_heads))
        .u32("stt.whisper.decoder.ffn_dim", u(ffn_dim))
        .u32("stt.whisper.decoder.max_target_positions", u(max_target_positions))
        .u32("stt.whisper.decoder.vocab_size", u(vocab_size))
        .str("stt.whisper.decoder.activation", "gelu")
        .u32("stt.whisper.decoder_start_token_id", u(WhisperIds::kStartOfTranscript))
        .u32("stt.whisper.no_timestamps_token_id", u(WhisperIds::kNoTimestamps))
        .u32("stt.whisper.transcribe_token_id", u(WhisperIds::kTranscribe))
        .u32("stt.whisper.translate_token_id", u(WhisperIds::kTranslate))
        .u32("stt.whisper.prev_sot_token_id", u(WhisperIds::kStartOfPrev))
        .i32s("stt.whisper.suppress_tokens", {1, 3})
        .i32s("stt.whisper.begin_suppress_tokens", {0, WhisperIds::kEndOfText})
        .str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", u(n_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", u(n_fft))
        .u32("stt.frontend.win_length", u(n_fft))
        .u32("stt.frontend.hop_length", u(hop_length))
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "whisper_logmel")
        .u32("stt.frontend.chunk_length", 0)
        .u32("stt.frontend.n_samples", u(n_samples))
        .u32("stt.frontend.nb_max_frames", u(nb_max_frames))
        .boolean("stt.capability.lang_detect", true)
        .boolean("stt.capability.translate", true)
        .boolean("stt.capability.timestamps", true);
}

// Inserting, removing or moving an entry shifts the positions after it, and with them the drawn
// values of the later tensors.
std::vector<FixtureTensor> WhisperFixture::tensors() const {
    std::vector<FixtureTensor> list;
    const auto vec = [&](const std::string & name, std::vector<int64_t> ne, FixtureInit init = FixtureInit::kBias) {
        list.push_back({name, GGML_TYPE_F32, std::move(ne), init});
    };
    const auto norm = [&](const std::string & name) {
        vec(name + ".weight", {d_model}, FixtureInit::kNormScale);
        vec(name + ".bias", {d_model});
    };
    const auto linear = [&](const std::string & name, int64_t in, int64_t out, bool bias = true) {
        list.push_back({name + ".weight", matrix_type, {in, out}, FixtureInit::kWeight});
        if (bias) vec(name + ".bias", {out});
    };
    const auto attention = [&](const std::string & p) {
        linear(p + "q", d_model, d_model);
        linear(p + "k", d_model, d_model, false);
        linear(p + "v", d_model, d_model);
        linear(p + "out", d_model, d_model);
    };
    vec("frontend.mel_filterbank", {n_fft / 2 + 1, n_mels}, FixtureInit::kNormScale);
    vec("frontend.window", {n_fft}, FixtureInit::kNormScale);
    list.push_back({"enc.conv.0.weight", conv_type, {3, n_mels, d_model}, FixtureInit::kWeight});
    vec("enc.conv.0.bias", {d_model});
    list.push_back({"enc.conv.1.weight", conv_type, {3, d_model, d_model}, FixtureInit::kWeight});
    vec("enc.conv.1.bias", {d_model});
    vec("enc.pos_emb.weight", {d_model, max_source_positions});
    norm("enc.final_norm");
    for (int i = 0; i < enc_n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        norm(p + "norm_attn");
        attention(p + "attn.");
        norm(p + "norm_ffn");
        linear(p + "ffn.fc1", d_model, ffn_dim);
        linear(p + "ffn.fc2", ffn_dim, d_model);
    }
    // No separate head is listed: the decoder's output projection is this same matrix, which
    // `force_successors` relies on.
    list.push_back({"dec.token_embd.weight", matrix_type, {d_model, vocab_size}, FixtureInit::kWeight});
    vec("dec.pos_emb.weight", {d_model, max_target_positions});
    norm("dec.final_norm");
    for (int i = 0; i < dec_n_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        norm(p + "norm_self");
        attention(p + "self_attn.");
        norm(p + "norm_cross");
        attention(p + "cross_attn.");
        norm(p + "norm_ffn");
        linear(p + "ffn.fc1", d_model, ffn_dim);
        linear(p + "ffn.fc2", ffn_dim, d_model);
    }
    return list;
}

namespace {

std::vector<float> drawn(const FixtureTensor & t, uint64_t seed) {
    size_t n = 1;
    for (const int64_t v : t.ne) n *= static_cast<size_t>(v);
    std::vector<float> values = random_values(n, seed, t.init == FixtureInit::kBias ? 0.05f : 0.1f);
    // Norm scales are moved to lie around 1. Weights shrink with the innermost dimension: for
    // ne[0] = 16 the factor is 10 / 4 = 2.5, for a kernel of width 3 about 5.8.
    if (t.init == FixtureInit::kNormScale)
        for (float & v : values) v += 1.0f;
    else if (t.init == FixtureInit::kWeight)
        for (float & v : values) v *= 10.0f / std::sqrt(static_cast<float>(t.ne[0]));
    return values;
}

}  // namespace

// With positions and attention outputs zeroed, the residual holds just the token's one-hot
// embedding, and the first block's feed-forward adds the successor's direction to it. This needs
// at least one decoder block and a hidden unit for each model dimension, hence the check.
void WhisperFixture::force_successors(const std::map<int32_t, int32_t> & next) {
    if (ffn_dim < d_model) throw std::invalid_argument("force_successors: geometry");
    const auto D = static_cast<size_t>(d_model), V = static_cast<size_t>(vocab_size), F = static_cast<size_t>(ffn_dim);
    // Token t's direction: t itself in a vocabulary no wider than the model, otherwise the rank of
    // t among the tokens of the map (every other token has no direction and scores zero).
    std::map<int32_t, size_t> slot;
    if (V <= D) {
        for (size_t j = 0; j < V; ++j) slot[static_cast<int32_t>(j)] = j;
    } else {
        // The zeros only create the keys; the sorted map then hands out ranks by id, so {50 → 7, 7
        // → 9} gives 7, 9 and 50 the slots 0, 1 and 2.
        for (const auto & [from, to] : next) slot[from] = slot[to] = 0;
        size_t rank = 0;
        for (auto & entry : slot) entry.second = rank++;
        if (slot.size() > D) throw std::invalid_argument("force_successors: more tokens than dimensions");
    }
    const std::vector<float> zeros(D, 0.0f), ones(D, 1.0f), square(D * D, 0.0f);
    std::vector<float> embd(D * V, 0.0f);
    for (const auto & [token, s] : slot) embd[static_cast<size_t>(token) * D + s] = 1.0f;
    designed["dec.token_embd.weight"] = embd;
    designed["dec.pos_emb.weight"] = std::vector<float>(D * static_cast<size_t>(max_target_positions), 0.0f);
    // In a wide vocabulary the many tokens without a direction share the probability mass unless
    // the chosen token's logit stands far above their zero.
    designed["dec.final_norm.weight"] = V <= D ? ones : std::vector<float>(D, 8.0f);
    designed["dec.final_norm.bias"] = zeros;
    for (int l = 0; l < dec_n_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        for (const char * attn : {"self_attn.out", "cross_attn.out"}) {
            designed[p + attn + ".weight"] = square;
            designed[p + attn + ".bias"] = zeros;
        }
        designed[p + "norm_ffn.weight"] = ones;
        designed[p + "norm_ffn.bias"] = zeros;
        // fc1 copies the normalised token into the first D hidden units, where its own entry is
        // large and positive; fc2 moves entry t to entry next(t), strongly enough to outweigh the
        // token itself.
        std::vector<float> fc1(F * D, 0.0f), fc2(D * F, 0.0f);
        // Only the first block moves the token; a second one doing the same would go on to the
        // successor's successor.
        if (l == 0) {
            for (size_t o = 0; o < D; ++o) fc1[o * D + o] = 1.0f;
            // For D = 17 the token's own normalised entry is 4, so its successor gains about 40
            // against the 1 left from the embedding.
            for (const auto & [from, to] : next) fc2[slot.at(to) * F + slot.at(from)] = 10.0f;
        }
        designed[p + "ffn.fc1.weight"] = fc1;
        designed[p + "ffn.fc1.bias"] = std::vector<float>(F, 0.0f);
        designed[p + "ffn.fc2.weight"] = fc2;
        designed[p + "ffn.fc2.bias"] = zeros;
    }
}

// Makes `then` the answer to `at` once `seen` is in the context, by carrying a trace of `seen` in
// the dimension just past the vocabulary. Call it after `force_successors`, whose feed-forward
// arrays `designed.at` expects to find. The equal widths let fc1 and fc2 both be indexed with D.
void WhisperFixture::force_when_seen(int32_t seen, int32_t at, int32_t then) {
    if (vocab_size >= d_model || ffn_dim != d_model) throw std::invalid_argument("force_when_seen: geometry");
    const auto D = static_cast<size_t>(d_model), M = static_cast<size_t>(vocab_size);  // the spare dimension
    const auto S = static_cast<size_t>(seen), A = static_cast<size_t>(at), T = static_cast<size_t>(then);
    const std::string p = "dec.blocks.0.";
    // A normalised one-hot token holds sqrt(D - 1) at its own entry and -1 / sqrt(D - 1) elsewhere:
    // the value bias cancels the latter, so only `seen` leaves a trace, scaled so that one `seen`
    // among seven tokens adds one unit of the spare dimension to the residual.
    const float root = std::sqrt(static_cast<float>(D - 1)), scale = 7.0f * root / static_cast<float>(D);
    // `force_successors` leaves this norm drawn, since the attention output was zero; now its
    // result counts and must be exact.
    designed[p + "norm_self.weight"] = std::vector<float>(D, 1.0f);
    designed[p + "norm_self.bias"] = std::vector<float>(D, 0.0f);
    // Zero queries and keys give equal scores, so softmax weighs the visible tokens alike and
    // attention becomes a plain mean.
    designed[p + "self_attn.q.weight"] = std::vector<float>(D * D, 0.0f);
    designed[p + "self_attn.q.bias"] = std::vector<float>(D, 0.0f);
    designed[p + "self_attn.k.weight"] = std::vector<float>(D * D, 0.0f);
    std::vector<float> v(D * D, 0.0f), v_bias(D, 0.0f), out(D * D, 0.0f);
    v[M * D + S] = scale;
    v_bias[M] = scale / root;
    out[M * D + M] = 1.0f;
    designed[p + "self_attn.v.weight"] = v;
    designed[p + "self_attn.v.bias"] = v_bias;
    designed[p + "self_attn.out.weight"] = out;
    // Hidden unit M adds `at` to the trace and fires only when both are there: the normalised sum
    // is about 6.7 for `at` alone and above 8.5 with a trace of 0.5 to 3 units.
    designed.at(p + "ffn.fc1.weight")[M * D + A] = 1.0f;
    // `at` alone ends near 6.7 - 7.5 = -0.8, which GELU cuts to about -0.17, so `then` is pushed
    // down.
    designed.at(p + "ffn.fc1.bias")[M] = -7.5f;
    // A sum of 8.5 leaves 1, about 0.84 after GELU, so `then` gains 84, while the ordinary
    // successor gets at most about 10 * 6.7 = 67.
    designed.at(p + "ffn.fc2.weight")[T * D + M] = 100.0f;
}

// An unknown name yields an empty vector instead of an exception. The count from 1 must match the
// one in `fill`.
std::vector<float> WhisperFixture::values(const std::string & name) const {
    if (const auto it = designed.find(name); it != designed.end()) return it->second;
    uint64_t index = 0;
    for (const FixtureTensor & t : tensors()) {
        ++index;
        if (t.name == name) return drawn(t, seed * 1000 + index);
    }
    return {};
}

void WhisperFixture::fill(GgufWriter & w, const TensorEdit & edit) const {
    fill_keys(w);
    uint64_t index = 0;
    for (FixtureTensor t : tensors()) {
        // Counted before the edit, so dropping a tensor does not change the values of those after
        // it.
        ++index;
        if (edit && !edit(t)) continue;
        const auto it = designed.find(t.name);
        w.tensor(t.name, t.type, t.ne, it != designed.end() ? it->second : drawn(t, seed * 1000 + index));
    }
}

}  // namespace sornak::test
