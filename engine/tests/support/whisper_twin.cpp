/*
 * Derives two model files from one fixture, so that a legacy load and a GGUF load can be compared
 * weight for weight. The constructor fixes a geometry that a legacy file can express. From there
 * legacy_twin renames and repacks the fixture's values, while write_gguf lets the fixture write
 * them and then replaces the vocabulary and token ids. Both vocabularies start from the same raw
 * pieces, and one language table supplies the fixture's languages and the GGUF's language tokens.
 */
#include "support/whisper_twin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "arch/whisper/legacy.h"
#include "support/gguf_writer.h"

namespace sornak::test {
namespace {

// The language order of the multilingual vocabulary, as a converter lists it.
const char * const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

std::string format(const char * pattern, int layer) {
    char out[128];
    std::snprintf(out, sizeof out, pattern, layer);
    return out;
}

// Byte-level form of a raw piece: the space becomes "Ġ".
std::string byte_level(const std::string & raw) {
    std::string out;
    for (const char c : raw) out += c == ' ' ? std::string("\u0120") : std::string(1, c);
    return out;
}

// Periodic Hann window: the divisor is n, not n - 1, so for n = 400 the peak of 1 falls exactly on
// sample 200 and the last sample stays above zero.
std::vector<float> hann(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n)));
    return w;
}

}  // namespace

// Ids that English-only lacks are -1 and must not be used as indexes. In the multilingual layout
// the 99 languages fill 50259 to 50357, right before translate at 50358. Both layouts leave 1501
// timestamps, for example 51865 - 50364.
LegacyWhisperIds LegacyWhisperIds::of(bool multilingual) {
    if (!multilingual) return {51864, 50256, 50257, -1, -1, -1, 50360, 50361, 50362, 50363, 0};
    return {51865, 50257, 50258, 50259, 50358, 50359, 50361, 50362, 50363, 50364, 99};
}

WhisperTwin::WhisperTwin(bool ml) : multilingual(ml) {
    const LegacyWhisperIds id = ids();
    WhisperFixture & f = fixture;
    f.vocab_size = id.n_vocab;
    f.n_mels = 80;
    f.n_fft = 400;
    f.d_model = 16;
    f.ffn_dim = 4 * f.d_model;  // what a legacy file implies
    f.enc_n_layers = f.dec_n_layers = 1;
    f.max_source_positions = 1500;  // a 30 s window
    f.max_target_positions = 64;
    // 30 s at 16 kHz is 480000 samples; with the fixture's hop of 160 that makes 3000 frames,
    // twice the 1500 encoder positions.
    f.n_samples = 480000;
    f.nb_max_frames = 3000;
    f.variant = multilingual ? "whisper" : "whisper.en";  // what the geometry names
    // legacy_twin copies the filterbank but no window, so the GGUF's window is set to a real Hann
    // window instead of drawn values.
    f.designed["frontend.window"] = hann(f.n_fft);
    f.languages.clear();
    // English-only has no language tokens, yet the fixture still lists one language, "en".
    for (int32_t i = 0; i < std::max<int32_t>(id.n_languages, 1); ++i) f.languages.emplace_back(kLanguages[i]);
}

LegacyWhisperBin WhisperTwin::legacy() const { return legacy_twin(fixture, pieces); }

void WhisperTwin::write_legacy(const std::string & path) const { legacy().write(path); }

void WhisperTwin::write_gguf(const std::string & path) const {
    const LegacyWhisperIds id = ids();
    std::vector<std::string> tokens;
    for (const std::string & p : pieces) tokens.push_back(byte_level(p));
    // Text ids without a piece get a placeholder carrying their own id, so no two are alike: with
    // five pieces the first is "<|unused5|>".
    while (static_cast<int32_t>(tokens.size()) < id.end_of_text)
        tokens.push_back("<|unused" + std::to_string(tokens.size()) + "|>");
    // The ids from end of text upward start out empty; the named tokens are put in place first,
    // and whatever is still empty is filled below.
    tokens.resize(static_cast<size_t>(id.n_vocab));
    const auto put = [&](int32_t at, const std::string & text) { tokens[static_cast<size_t>(at)] = text; };
    put(id.end_of_text, "<|endoftext|>");
    put(id.start, "<|startoftranscript|>");
    for (int32_t i = 0; i < id.n_languages; ++i) put(id.first_language + i, std::string("<|") + kLanguages[i] + "|>");
    // The English-only ids are -1 here and would index outside the vector.
    if (multilingual) {
        put(id.translate, "<|translate|>");
        put(id.transcribe, "<|transcribe|>");
    }
    put(id.start_of_prev, "<|startofprev|>");
    put(id.no_speech, "<|nospeech|>");
    put(id.no_timestamps, "<|notimestamps|>");
    for (int32_t i = 0; id.timestamp_begin + i < id.n_vocab; ++i) {
        char text[32];
        // Steps of 0.02 s over 1501 tokens run from "<|0.00|>" to "<|30.00|>".
        std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
        put(id.timestamp_begin + i, text);
    }
    // Fills the ids no control token claimed, such as 50360 in the multilingual layout.
    for (size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i].empty()) tokens[i] = "<|unused" + std::to_string(i) + "|>";

    GgufWriter w;
    fixture.fill(w);
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // These keys follow fill because the fixture's own ids belong to its 40-token vocabulary: its
    // end of text is 20, here it is 50256 or 50257.
    w.strs("tokenizer.ggml.tokens", tokens)
        .u32("tokenizer.ggml.eos_token_id", u(id.end_of_text))
        .u32("stt.whisper.decoder_start_token_id", u(id.start))
        .u32("stt.whisper.no_timestamps_token_id", u(id.no_timestamps))
        .u32("stt.whisper.prev_sot_token_id", u(id.start_of_prev))
        .i32s("stt.whisper.suppress_tokens", {1, 2})
        .i32s("stt.whisper.begin_suppress_tokens", {220, id.end_of_text})
        .u32("stt.frontend.chunk_length", 30)
        .boolean("stt.capability.lang_detect", multilingual)
        .boolean("stt.capability.translate", multilingual);
    if (multilingual) {
        w.u32("stt.whisper.transcribe_token_id", u(id.transcribe))
            .u32("stt.whisper.translate_token_id", u(id.translate));
    } else {
        // The fixture writes the keys of a multilingual model, so the task tokens that
        // English-only lacks have to be taken out again.
        w.remove("stt.whisper.transcribe_token_id").remove("stt.whisper.translate_token_id");
    }
    w.write(path);
}

LegacyWhisperBin legacy_twin(const WhisperFixture & f, const std::vector<std::string> & pieces) {
    LegacyWhisperBin b;
    // Width and head count appear twice, once for the encoder and once for the decoder, which
    // share them in the fixture.
    b.hparams = {
        f.vocab_size, f.max_source_positions, f.d_model, f.n_heads, f.enc_n_layers, f.max_target_positions, f.d_model,
        f.n_heads,    f.dec_n_layers,         f.n_mels,  1};
    b.mel_rows = f.n_mels;
    // 201 is 400 / 2 + 1, the frequency bins of a 400-point transform, so the fixture's n_fft has
    // to be 400 for the filterbank to match.
    b.mel_cols = 201;
    b.mel_values = f.values("frontend.mel_filterbank");
    // With no pieces given, the vocabulary LegacyWhisperBin starts with is kept.
    if (!pieces.empty()) b.vocab = pieces;
    b.tensors.clear();
    const std::vector<FixtureTensor> list = f.tensors();
    const auto add = [&](const std::string & legacy, const std::string & canonical) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto & t) { return t.name == canonical; });
        // A fatal assertion leaves only this lambda: the test is marked failed, the tensor is
        // skipped and the remaining names are still added.
        ASSERT_NE(it, list.end()) << canonical;
        // The type code is 1 for F16 and 0 otherwise, and the payload below follows the same
        // split.
        LegacyBinTensor t{legacy, it->type == GGML_TYPE_F16 ? 1 : 0, {}, {}};
        for (const int64_t n : it->ne) t.dims.push_back(static_cast<int32_t>(n));
        // A bias of 16 values becomes {1, 16}; the element count, and so the payload, is
        // unchanged.
        if (canonical == "enc.conv.0.bias" || canonical == "enc.conv.1.bias") t.dims = {1, t.dims[0]};
        const std::vector<float> values = f.values(canonical);
        if (it->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(values.size());
            // values() returns floats from before any type conversion, so the halves are made
            // here.
            for (size_t i = 0; i < half.size(); ++i) half[i] = ggml_fp32_to_fp16(values[i]);
            t.payload.assign(reinterpret_cast<const char *>(half.data()), half.size() * sizeof(ggml_fp16_t));
        } else {
            t.payload.assign(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(float));
        }
        b.tensors.push_back(std::move(t));
    };
    for (const whisper::LegacyNameEntry & e : whisper::LegacyNameMap::fixed()) add(e.legacy, e.canonical);
    for (int i = 0; i < f.enc_n_layers; ++i)
        for (const whisper::LegacyNameEntry & e : whisper::LegacyNameMap::encoder_block())
            add(format(e.legacy, i), format(e.canonical, i));
    for (int i = 0; i < f.dec_n_layers; ++i)
        for (const whisper::LegacyNameEntry & e : whisper::LegacyNameMap::decoder_block())
            add(format(e.legacy, i), format(e.canonical, i));
    return b;
}

}  // namespace sornak::test
