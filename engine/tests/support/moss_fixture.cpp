/*
 * Builds a small moss model file for tests: vocabulary, prompt token lists, metadata keys and
 * tensors. The static tokenizer is the one source of token ids, and the prompt lists, the
 * decoder's vocabulary size and the keys are derived from it, so a new piece needs no other change
 * here. tensors lists the encoder, the adaptor and then the decoder's own list, and values prefers
 * designed data to the seeded draw. fill writes the keys before the tensors, and write wraps it
 * for a file on disk.
 */
#include "support/moss_fixture.h"

#include <stdexcept>

namespace sornak::test {

// The vocabulary is built anew on each call, and id() calls this for each lookup, so the order of
// the pieces must stay deterministic. "Ġ" is how byte-level BPE spells a leading space.
ByteBpeVocab MossFixture::tokenizer() {
    ByteBpeVocab v;
    for (const char * piece : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"}) v.add_control(piece);
    for (const char * piece : {"user", "assistant"}) v.add(piece);
    for (const char * word : {"Transcribe", "Ġspeakers"}) v.add_word(word);
    for (const char * piece : {"[0.00][S1]", "ĠHello", "Ġthere", "[2.48][2.90][S2]", "ĠHi", "[4.1]", "[S1]", "Yes",
                               "[S2]", "No", "Intro", "[1.0][S1]", "Body"})
        v.add(piece);
    v.set_eos("<|endoftext|>");
    return v;
}

// The line feed is given as its byte value, 10, not looked up. This relies on single bytes having
// their own value as token id.
std::vector<int32_t> MossFixture::prefix_tokens() { return {id("<|im_start|>"), id("user"), '\n'}; }

std::vector<int32_t> MossFixture::instruction_head() {
    return {id("<|im_end|>"), '\n', id("<|im_start|>"), id("user"), '\n'};
}

std::vector<int32_t> MossFixture::instruction_tail() {
    return {id("<|im_end|>"), '\n', id("<|im_start|>"), id("assistant"), '\n'};
}

// Twelve tokens in all: five of head, the two instruction words and five of tail. The words must
// spell kInstruction, which fill writes as text beside the same head and tail.
std::vector<int32_t> MossFixture::suffix_tokens() {
    std::vector<int32_t> s = instruction_head();
    s.push_back(id("Transcribe"));
    s.push_back(id("Ġspeakers"));
    const std::vector<int32_t> tail = instruction_tail();
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

// Works on a copy, so lm stays as the test set it; a vocabulary size or matrix type set in lm
// itself is overridden.
DecoderLmFixture MossFixture::decoder() const {
    DecoderLmFixture d = lm;
    d.vocab = tokenizer().size();
    d.matrix = matrix;
    return d;
}

std::vector<FixtureTensor> MossFixture::tensors() const {
    std::vector<FixtureTensor> list;
    const int64_t d = enc_d_model, f = enc_ffn_dim, h = lm.hidden;
    const auto vec = [&](const std::string & name, int64_t n, FixtureInit init = FixtureInit::kBias) {
        list.push_back({name, GGML_TYPE_F32, {n}, init});
    };
    // Names get ".weight" and ".bias" here, so callers pass the bare layer name. Biases are F32
    // even when the matrices have another type.
    const auto linear = [&](const std::string & name, int64_t in, int64_t out, bool bias = true) {
        list.push_back({name + ".weight", matrix, {in, out}, FixtureInit::kWeight});
        if (bias) vec(name + ".bias", out);
    };
    const auto norm = [&](const std::string & name, int64_t n) {
        vec(name + ".weight", n, FixtureInit::kNormScale);
        vec(name + ".bias", n);
    };
    list.push_back({"enc.conv.0.weight", conv, {3, num_mel_bins, d}, FixtureInit::kWeight});
    vec("enc.conv.0.bias", d);
    list.push_back({"enc.conv.1.weight", conv, {3, d, d}, FixtureInit::kWeight});
    vec("enc.conv.1.bias", d);
    // One row for each encoder frame of a chunk: 12800 samples / 160 per hop = 80 mel frames,
    // which the encoder halves to 40.
    list.push_back({"enc.pos_emb.weight", GGML_TYPE_F32, {d, max_source_positions}, FixtureInit::kBias});
    norm("enc.final_norm", d);
    for (int l = 0; l < enc_n_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        norm(p + "norm_attn", d);
        linear(p + "attn.q", d, d);
        // The key projection is the one linear layer here without a bias.
        linear(p + "attn.k", d, d, false);
        linear(p + "attn.v", d, d);
        linear(p + "attn.out", d, d);
        norm(p + "norm_ffn", d);
        linear(p + "ffn.fc1", d, f);
        linear(p + "ffn.fc2", f, d);
    }
    // merge encoder frames are joined into one input vector: 32 * 4 = 128 values by default.
    linear("adaptor.fc1", d * merge, h);
    linear("adaptor.fc2", h, h);
    norm("adaptor.norm_out", h);
    for (FixtureTensor & t : decoder().tensors()) list.push_back(std::move(t));
    return list;
}

std::vector<float> MossFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

// Builds the whole list to find the tensor's shape and init kind, and throws on an unknown name
// instead of returning an empty vector.
std::vector<float> MossFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void MossFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "moss");
    if (!variant.empty()) w.str("stt.variant", variant);
    const ByteBpeVocab vocab = tokenizer();
    vocab.fill(w);

    const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.", m = "stt.moss.";
    // adaptor.input_dim is computed from lm.hidden while adaptor.fc1 is shaped from enc_d_model,
    // so the two widths must be equal.
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", enc_d_model)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "ffn_dim", enc_ffn_dim)
        .u32(e + "num_mel_bins", num_mel_bins)
        .u32(e + "max_source_positions", max_source_positions)
        .str(e + "activation", "gelu")
        .u32(m + "adaptor.input_dim", lm.hidden * merge)
        .u32(m + "audio_merge_size", merge);
    w.u32(d + "n_layers", lm.n_layers)
        .u32(d + "hidden_size", lm.hidden)
        .u32(d + "intermediate_size", lm.intermediate)
        .u32(d + "n_heads", lm.n_heads)
        .u32(d + "n_kv_heads", lm.n_kv_heads)
        .u32(d + "head_dim", lm.head_dim)
        .str(d + "hidden_act", "silu")
        .f32(d + "rms_norm_eps", lm.rms_eps)
        .f32(d + "rope_theta", lm.rope_theta)
        .u32(d + "max_position_embeddings", max_position)
        .boolean(d + "tie_word_embeddings", true)
        .u32(d + "vocab_size", vocab.size());
    // The digits are byte ids as well, 48 to 57 in rising order.
    std::vector<int32_t> digits;
    for (int32_t c = '0'; c <= '9'; ++c) digits.push_back(c);
    // At 12.5 audio tokens a second, a marker every 2 seconds falls after each 25 audio tokens.
    // The default 0.8 s chunk gives 40 / 4 = 10 tokens, the same rate.
    w.u32(m + "audio_token_id", vocab.id("<|audio|>"))
        .f32(m + "audio_tokens_per_second", audio_tokens_per_second)
        .u32(m + "time_marker_every_seconds", marker_every)
        .boolean(m + "enable_time_marker", time_markers)
        .i32s(m + "prompt_prefix_tokens", prefix_tokens())
        .i32s(m + "prompt_suffix_tokens", suffix_tokens())
        .i32s(m + "digit_tokens", digits);
    if (instruction) {
        w.str(m + "prompt_instruction", kInstruction)
            .i32s(m + "prompt_instruction_head_tokens", instruction_head())
            .i32s(m + "prompt_instruction_tail_tokens", instruction_tail());
    }
    // The window of 400 samples is 25 ms and the hop of 160 is 10 ms at 16000 Hz. The upper band
    // edge is fixed at 8000, half that rate, and doesn't follow sample_rate.
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", num_mel_bins)
        .u32("stt.frontend.sample_rate", sample_rate)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "per_utterance")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);
    if (chunk_samples > 0) w.u32("stt.frontend.n_samples", chunk_samples);

    write_fixture_tensors(*this, tensors(), edit, w);
}

void MossFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
