/*
 * Produces a small voxtral_realtime GGUF file from the fixture's fields: vocabulary and metadata
 * keys go in first, then the tensors. `tensors()` joins the encoder, the projector and the
 * decoder's own list, weaving the time-conditioning matrices into the latter, and `values` picks
 * the contents of an entry, a designed array if there is one and a seeded draw otherwise.
 * `successor_cycle` only fills `designed`, sized by the geometry at that moment, so the fields
 * must be settled before it, and `fill` or `write` come after it.
 */
#include "support/voxtral_realtime_fixture.h"

#include <cmath>
#include <stdexcept>

namespace sornak::test {

ByteBpeVocab VoxtralRealtimeFixture::tokenizer() {
    ByteBpeVocab v;
    for (const char * piece : {"<s>", "</s>", "[STREAMING_PAD]"}) v.add_control(piece);
    for (const char * word : {"Ġhello", "Ġworld", "Ġagain"}) v.add_word(word);
    v.set_bos("<s>");
    v.set_eos("</s>");
    return v;
}

// Overrides four fields on a copy of `lm`; with own_head false the decoder is asked for no head of
// its own, in contrast to the plain voxtral fixture.
DecoderLmFixture VoxtralRealtimeFixture::decoder() const {
    DecoderLmFixture d = lm;
    d.vocab = tokenizer().size();
    d.matrix = matrix;
    d.qk_norm = false;
    d.own_head = false;
    return d;
}

void VoxtralRealtimeFixture::successor_cycle(const std::vector<int32_t> & cycle) {
    decoder().successor_cycle(cycle, &designed);
    const int64_t h = lm.hidden;
    // linear_2 is the projector's last matrix and has no bias, so zeros here make every audio row
    // zero whatever linear_1 holds.
    designed["proj.linear_2.weight"] = std::vector<float>(static_cast<size_t>(h * h), 0.0f);
}

std::vector<FixtureTensor> VoxtralRealtimeFixture::tensors() const {
    std::vector<FixtureTensor> list;
    // The attention width `ne` is heads times head width, 2 * 8 = 16 by default, and may differ
    // from the model width; q, k and v map d to ne and out maps it back.
    const int64_t d = enc_d_model, ne = int64_t{enc_n_heads} * enc_head_dim, f = enc_ffn_dim, m = num_mel_bins,
                  h = lm.hidden;
    const auto vector = [&](const std::string & name, int64_t n, FixtureInit init) {
        list.push_back({name, GGML_TYPE_F32, {n}, init});
    };
    const auto matrix_of = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name, matrix, {in, out}, FixtureInit::kWeight});
    };
    // The kernels stay F32 even when `matrix` asks for another type.
    list.push_back({"enc.conv.0.weight", GGML_TYPE_F32, {3, m, d}, FixtureInit::kWeight});
    vector("enc.conv.0.bias", d, FixtureInit::kBias);
    list.push_back({"enc.conv.1.weight", GGML_TYPE_F32, {3, d, d}, FixtureInit::kWeight});
    vector("enc.conv.1.bias", d, FixtureInit::kBias);
    vector("enc.final_norm.weight", d, FixtureInit::kNormScale);
    for (int l = 0; l < enc_n_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        vector(p + "norm_attn.weight", d, FixtureInit::kNormScale);
        matrix_of(p + "attn.q.weight", d, ne);
        vector(p + "attn.q.bias", ne, FixtureInit::kBias);
        matrix_of(p + "attn.k.weight", d, ne);
        matrix_of(p + "attn.v.weight", d, ne);
        vector(p + "attn.v.bias", ne, FixtureInit::kBias);
        matrix_of(p + "attn.out.weight", ne, d);
        vector(p + "attn.out.bias", d, FixtureInit::kBias);
        vector(p + "norm_ffn.weight", d, FixtureInit::kNormScale);
        // Gated feed-forward: gate and up both map d to f, down maps back to d and alone has a
        // bias.
        matrix_of(p + "ffn.gate.weight", d, f);
        matrix_of(p + "ffn.up.weight", d, f);
        matrix_of(p + "ffn.down.weight", f, d);
        vector(p + "ffn.down.bias", d, FixtureInit::kBias);
    }
    matrix_of("proj.linear_1.weight", d * downsample, h);
    matrix_of("proj.linear_2.weight", h, h);
    std::vector<FixtureTensor> dec = decoder().tensors();
    // The decoder's own list ends with the output norm; the time conditioning goes with each block.
    for (FixtureTensor & t : dec) {
        // Held back and added after the loop, so that it is listed once and behind the last
        // block's conditioning.
        if (t.name == "dec.output_norm.weight") continue;
        list.push_back(t);
        const std::string suffix = ".ffn.down.weight";
        // The length test comes first because the subtraction would wrap for a shorter name and
        // `compare` would throw.
        if (t.name.size() > suffix.size() &&
            t.name.compare(t.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            // A name `dec.blocks.0.ffn.down.weight` would give the prefix `dec.blocks.0.ada.`,
            // under which two matrices without bias go from h to ada_hidden and back.
            const std::string p = t.name.substr(0, t.name.size() - suffix.size()) + ".ada.";
            matrix_of(p + "linear_1.weight", h, ada_hidden);
            matrix_of(p + "linear_2.weight", ada_hidden, h);
        }
    }
    vector("dec.output_norm.weight", h, FixtureInit::kNormScale);
    // One entry per sine and cosine pair, hence h / 2; the values are drawn like a norm scale, not
    // computed from embed_theta.
    vector("dec.time_embed.inv_freq", h / 2, FixtureInit::kNormScale);
    return list;
}

std::vector<float> VoxtralRealtimeFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

std::vector<float> VoxtralRealtimeFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void VoxtralRealtimeFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "voxtral_realtime");
    if (!variant.empty()) w.str("stt.variant", variant);
    const ByteBpeVocab vocab = tokenizer();
    vocab.fill(w);
    const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                      d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.";
    // n_kv_heads repeats the head count, which is why the k and v matrices are as wide as q.
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", enc_d_model)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "n_kv_heads", enc_n_heads)
        .u32(e + "head_dim", enc_head_dim)
        .u32(e + "ffn_dim", enc_ffn_dim)
        .u32(e + "num_mel_bins", num_mel_bins)
        .u32(e + "max_position_embeddings", 8192)
        .u32(e + "sliding_window", enc_window)
        .f32(e + "rope_theta", 10000.0f)
        .f32(e + "rms_norm_eps", 1e-5f)
        .str(e + "hidden_act", "silu");
    // By default 8 mel frames per token over 4 stacked encoder frames leave 2 mel frames to each
    // encoder frame.
    w.u32(p + "downsample_factor", downsample)
        .u32(p + "input_dim", enc_d_model * downsample)
        .u32(p + "audio_length_per_tok", audio_length_per_tok)
        .str(p + "hidden_act", "gelu");
    w.u32(d + "n_layers", lm.n_layers)
        .u32(d + "hidden_size", lm.hidden)
        .u32(d + "intermediate_size", lm.intermediate)
        .u32(d + "n_heads", lm.n_heads)
        .u32(d + "n_kv_heads", lm.n_kv_heads)
        .u32(d + "head_dim", lm.head_dim)
        .str(d + "hidden_act", "silu")
        .f32(d + "rms_norm_eps", lm.rms_eps)
        .f32(d + "rope_theta", lm.rope_theta)
        .u32(d + "sliding_window", dec_window)
        .u32(d + "max_position_embeddings", max_position)
        .u32(d + "vocab_size", vocab.size());
    w.u32(t + "default_num_delay_tokens", default_delay)
        .f32(t + "embed_theta", 10000.0f)
        .u32(t + "embed_dim", lm.hidden)
        .u32(t + "ada_hidden", ada_hidden);
    // Turning the flag off drops only the key; the piece stays in the vocabulary and keeps its id.
    if (write_pad_id) w.u32("stt.voxtral_realtime.streaming_pad_token_id", vocab.id("[STREAMING_PAD]"));
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", num_mel_bins)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "global")
        .f32("stt.frontend.global_log_mel_max", 1.5f)
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);
    write_fixture_tensors(*this, tensors(), edit, w);
}

void VoxtralRealtimeFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
