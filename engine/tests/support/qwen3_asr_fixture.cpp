/*
 * Builds a small qwen3_asr model file in which metadata and tensors come from the same fields, so
 * the two agree until a test changes them. `fill` writes the keys, then passes the list from
 * `tensors` to `write_fixture_tensors`, which asks `values` for each tensor's numbers. The encoder
 * is laid out here, while the decoder's tensors come from the `DecoderLmFixture` that `decoder`
 * prepares. `designed` and `seed` settle every weight, so equal fixtures give equal values.
 */
#include "support/qwen3_asr_fixture.h"

#include <stdexcept>

namespace sornak::test {

// Built anew on each call. `decoder`, `fill` and `id` each make their own copy, so the pieces and
// their order must stay the same from call to call for token ids and the vocabulary size to match.
// The leading Ġ is how byte-level BPE spells a space.
ByteBpeVocab Qwen3AsrFixture::tokenizer() {
    ByteBpeVocab v;
    for (const char * piece : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_pad|>",
                               "<|audio_end|>", "<asr_text>"})
        v.add_control(piece);
    for (const char * piece : {"system", "user", "assistant"}) v.add(piece);
    for (const char * word : {"language", "ĠEnglish", "ĠGerman", "Ġhello", "Ġworld"}) v.add_word(word);
    v.set_eos("<|endoftext|>");
    return v;
}

// Whatever a test puts in `lm.vocab` or `lm.matrix` is overwritten here; the fixture's `matrix`
// and the tokenizer's size win.
DecoderLmFixture Qwen3AsrFixture::decoder() const {
    DecoderLmFixture d = lm;
    d.vocab = tokenizer().size();
    d.matrix = matrix;
    return d;
}

std::vector<FixtureTensor> Qwen3AsrFixture::tensors() const {
    std::vector<FixtureTensor> list;
    const int64_t ch = downsample_hidden, d = enc_d_model, f = enc_ffn_dim;
    // Mel bins left after three halvings that each round up: 16 gives 8, 4, then 2. With 4
    // channels the flattened input of `enc.conv_out` is 4 * 2 = 8 wide.
    const int64_t mq = (((num_mel_bins + 1) / 2 + 1) / 2 + 1) / 2;
    for (int c = 0; c < 3; ++c) {
        const std::string p = "enc.conv." + std::to_string(c) + ".";
        // The first kernel reads the spectrogram as a single channel; the later ones read the `ch`
        // channels of the stage before.
        list.push_back({p + "weight", conv, {3, 3, c == 0 ? 1 : ch, ch}, FixtureInit::kWeight});
        list.push_back({p + "bias", GGML_TYPE_F32, {ch}, FixtureInit::kBias});
    }
    list.push_back({"enc.conv_out.weight", matrix, {ch * mq, d}, FixtureInit::kWeight});
    // ggml puts the row length first, hence {in, out}. Biases stay F32 whatever `matrix` is.
    const auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name + ".weight", matrix, {in, out}, FixtureInit::kWeight});
        list.push_back({name + ".bias", GGML_TYPE_F32, {out}, FixtureInit::kBias});
    };
    const auto norm = [&](const std::string & name) {
        list.push_back({name + ".weight", GGML_TYPE_F32, {d}, FixtureInit::kNormScale});
        list.push_back({name + ".bias", GGML_TYPE_F32, {d}, FixtureInit::kBias});
    };
    for (int l = 0; l < enc_n_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        norm(p + "norm_attn");
        for (const char * x : {"attn.q", "attn.k", "attn.v", "attn.out"}) linear(p + x, d, d);
        norm(p + "norm_ffn");
        linear(p + "ffn.fc1", d, f);
        linear(p + "ffn.fc2", f, d);
    }
    norm("enc.ln_post");
    linear("enc.proj1", d, d);
    // The last projection leaves the encoder's width for the decoder's, so audio embeddings can
    // stand among the token embeddings.
    linear("enc.proj2", d, lm.hidden);
    for (FixtureTensor & t : decoder().tensors()) list.push_back(std::move(t));
    return list;
}

// A designed entry replaces the drawn one whole and is not measured against the shape here.
// `write_fixture_tensors` writes it only if its length equals the tensor's element count, and
// otherwise draws values.
std::vector<float> Qwen3AsrFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

// The lookup goes through the tensor list because drawing needs the shape and init kind; a name
// found only in `designed` still throws.
std::vector<float> Qwen3AsrFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void Qwen3AsrFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "qwen3_asr");
    if (!variant.empty()) w.str("stt.variant", variant);
    const ByteBpeVocab vocab = tokenizer();
    vocab.fill(w);
    if (!chat_template.empty()) w.str("tokenizer.chat_template", chat_template);

    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    // Layer count, widths, mel bins and channels must come from the fields `tensors` uses. The
    // head count, the window settings and the literal limits affect no tensor shape.
    w.u32(e + "n_layers", enc_n_layers)
        .u32(e + "d_model", enc_d_model)
        .u32(e + "n_heads", enc_n_heads)
        .u32(e + "ffn_dim", enc_ffn_dim)
        .u32(e + "num_mel_bins", num_mel_bins)
        .u32(e + "downsample_hidden", downsample_hidden)
        .u32(e + "output_dim", lm.hidden)
        .u32(e + "max_source_positions", 1500)
        .u32(e + "n_window", n_window)
        .u32(e + "n_window_infer", 400)
        .u32(e + "conv_chunksize", 500)
        .str(e + "activation", "gelu");
    // The three sections always add up to half of head_dim, odd splits included: a head_dim of 12
    // gives 6, split into t = 3, h = 1 and w = 2.
    const int sections = lm.head_dim / 2;
    w.u32(d + "n_layers", lm.n_layers)
        .u32(d + "hidden_size", lm.hidden)
        .u32(d + "intermediate_size", lm.intermediate)
        .u32(d + "n_heads", lm.n_heads)
        .u32(d + "n_kv_heads", lm.n_kv_heads)
        .u32(d + "head_dim", lm.head_dim)
        .str(d + "hidden_act", "silu")
        .f32(d + "rms_norm_eps", lm.rms_eps)
        .f32(d + "rope_theta", lm.rope_theta)
        .u32(d + "rope_mrope_section_t", sections - sections / 2)
        .u32(d + "rope_mrope_section_h", sections / 4)
        .u32(d + "rope_mrope_section_w", sections / 2 - sections / 4)
        .boolean(d + "rope_mrope_interleaved", true)
        .u32(d + "max_position_embeddings", max_position)
        .boolean(d + "tie_word_embeddings", true)
        .u32(d + "vocab_size", vocab.size());
    // Looked up in the vocabulary just written, so the ids follow if pieces are added or
    // reordered.
    w.u32("stt.qwen3_asr.audio_token_id", vocab.id("<|audio_pad|>"))
        .u32("stt.qwen3_asr.audio_start_token_id", vocab.id("<|audio_start|>"))
        .u32("stt.qwen3_asr.audio_end_token_id", vocab.id("<|audio_end|>"));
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
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "reflect");

    // Values are fetched under the original name before `edit` runs, so a renamed tensor keeps its
    // designed values as long as its element count is unchanged.
    write_fixture_tensors(*this, tensors(), edit, w);
}

void Qwen3AsrFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
