/*
 * Turns the fixture's fields into a small voxtral GGUF file, metadata keys first, then the tensors
 * with their values. `tensors()` is the one list of names, shapes and types, read both by `fill`
 * and by the lookup by name, so the file and the expected values come from the same source.
 * Nothing is cached: each call works from the fields as they are then, and `decoder()` ties the
 * decoder's vocabulary to `tokenizer()`. Arrays in `designed` take precedence over drawn ones, so
 * a test sets its geometry first, designs values next and writes last.
 */
#include "support/voxtral_fixture.h"

#include <stdexcept>

namespace sornak::test {

ByteBpeVocab VoxtralFixture::tokenizer() {
    ByteBpeVocab v;
    for (const char * piece : {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"})
        v.add_control(piece);
    // Ġ is how byte-level BPE writes a leading space, so "Ġthis" stands for " this", while
    // "Translate" and "lang" carry no space.
    for (const char * word : {"Translate", "lang", "Ġthis", "Ġto", "ĠGerman", "Ġhello", "Ġworld"}) v.add_word(word);
    v.set_bos("<s>");
    v.set_eos("</s>");
    return v;
}

// Works on a copy of `lm`; whatever a test put in its vocab, matrix, qk_norm or own_head is
// overwritten here, and the matrix type is taken from this fixture instead.
DecoderLmFixture VoxtralFixture::decoder() const {
    DecoderLmFixture d = lm;
    d.vocab = tokenizer().size();
    d.matrix = matrix;
    d.qk_norm = false;
    d.own_head = true;
    return d;
}

std::vector<FixtureTensor> VoxtralFixture::tensors() const {
    std::vector<FixtureTensor> list;
    const int64_t d = enc_d_model, f = enc_ffn_dim, m = num_mel_bins, h = lm.hidden;
    const auto vector = [&](const std::string & name, int64_t n, FixtureInit init) {
        list.push_back({name, GGML_TYPE_F32, {n}, init});
    };
    const auto matrix_of = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name, matrix, {in, out}, FixtureInit::kWeight});
    };
    // Shapes are in ggml order, innermost first: kernel width 3, then input and output channels.
    list.push_back({"enc.conv.0.weight", conv, {3, m, d}, FixtureInit::kWeight});
    vector("enc.conv.0.bias", d, FixtureInit::kBias);
    list.push_back({"enc.conv.1.weight", conv, {3, d, d}, FixtureInit::kWeight});
    vector("enc.conv.1.bias", d, FixtureInit::kBias);
    list.push_back({"enc.pos_emb.weight", GGML_TYPE_F32, {d, max_source_positions}, FixtureInit::kBias});
    vector("enc.ln_post.weight", d, FixtureInit::kNormScale);
    vector("enc.ln_post.bias", d, FixtureInit::kBias);
    for (int l = 0; l < enc_n_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        vector(p + "norm_attn.weight", d, FixtureInit::kNormScale);
        vector(p + "norm_attn.bias", d, FixtureInit::kBias);
        for (const char * x : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            matrix_of(p + x + ".weight", d, d);
            // The key projection has no bias, so a block lists three attention biases for four
            // matrices.
            if (std::string(x) != "attn.k") vector(p + x + ".bias", d, FixtureInit::kBias);
        }
        vector(p + "norm_ffn.weight", d, FixtureInit::kNormScale);
        vector(p + "norm_ffn.bias", d, FixtureInit::kBias);
        matrix_of(p + "ffn.fc1.weight", d, f);
        vector(p + "ffn.fc1.bias", f, FixtureInit::kBias);
        matrix_of(p + "ffn.fc2.weight", f, d);
        vector(p + "ffn.fc2.bias", d, FixtureInit::kBias);
    }
    // The projector reads `downsample` encoder frames side by side: 16 * 5 = 80 values in by
    // default, and 50 frames make 10 rows.
    matrix_of("proj.linear_1.weight", d * downsample, h);
    matrix_of("proj.linear_2.weight", h, h);
    for (FixtureTensor & t : decoder().tensors()) list.push_back(std::move(t));
    return list;
}

std::vector<float> VoxtralFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

// Rebuilds the list for each lookup; a name that stands in `designed` but not in the list throws
// too.
std::vector<float> VoxtralFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void VoxtralFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "voxtral");
    if (!variant.empty()) w.str("stt.variant", variant);
    const ByteBpeVocab vocab = tokenizer();
    vocab.fill(w);

    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.";
    // The head width is an integer quotient, 16 / 2 = 8 by default, so the model width must be a
    // multiple of the head count.
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", enc_d_model)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "head_dim", enc_d_model / enc_n_heads)
        .u32(e + "ffn_dim", enc_ffn_dim)
        .u32(e + "num_mel_bins", num_mel_bins)
        .u32(e + "max_source_positions", max_source_positions)
        .str(e + "activation", "gelu");
    w.u32(p + "downsample_factor", downsample)
        .u32(p + "input_dim", enc_d_model * downsample)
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
        .u32(d + "max_position_embeddings", max_position)
        .u32(d + "vocab_size", vocab.size());
    w.u32("stt.voxtral.audio_token_id", vocab.id("[AUDIO]"));
    // By default 100 frames with a hop of 160 samples make the window of 16000 samples; keep the
    // three in step when changing one.
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", num_mel_bins)
        .u32("stt.frontend.sample_rate", sample_rate)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "global")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);
    if (window_samples > 0) w.u32("stt.frontend.n_samples", window_samples);
    if (window_frames > 0) w.u32("stt.frontend.nb_max_frames", window_frames);

    write_fixture_tensors(*this, tensors(), edit, w);
}

void VoxtralFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
