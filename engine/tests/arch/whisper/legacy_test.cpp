// Legacy ggml whisper files built field by field: what the loader derives from the geometry
// (variant, control tokens, languages, suppression lists), the payloads it streams under their
// canonical names, and the defects that refuse a file with no model left behind.
#include "arch/whisper/legacy.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "support/handles.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/whisper_bin_writer.h"
#include "support/whisper_load.h"

namespace sornak::whisper {
namespace {

using test::LegacyBinTensor;
using test::LegacyWhisperBin;
using ModelPtr = std::unique_ptr<sornak_model, test::ModelFree>;

// The width is tiny to keep payloads small, as the vocabulary has to stay at its real size for the
// geometry to be recognised. It must remain divisible by the head counts in complete_file, 1 for
// the encoder and 2 for the decoder.
constexpr int32_t kD = 4;

// Puts the layer number into a name-map pattern, which must hold a single int conversion. A result
// longer than 127 characters would be cut silently, and the tensor would then go by the wrong
// name.
std::string format(const char * pattern, int layer) {
    char out[128];
    std::snprintf(out, sizeof out, pattern, layer);
    return out;
}

bool ends_with(const std::string & s, const std::string & tail) {
    // The size comparison has to come first: the subtraction is unsigned and would wrap for a
    // string shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Shape of a canonical tensor in the file's dimension order for width kD.
std::vector<int32_t> legacy_dims(const std::string & canonical, const std::vector<int32_t> & hp) {
    // These positions follow the order in which complete_file lists its hyper-parameters; a change
    // there has to be repeated here.
    const int32_t n_vocab = hp[0], n_audio_ctx = hp[1], n_text_ctx = hp[5], n_mels = hp[9];
    if (canonical == "enc.pos_emb.weight") return {kD, n_audio_ctx};
    if (canonical == "dec.pos_emb.weight") return {kD, n_text_ctx};
    if (canonical == "dec.token_embd.weight") return {kD, n_vocab};
    if (canonical == "enc.conv.0.weight") return {3, n_mels, kD};
    if (canonical == "enc.conv.1.weight") return {3, kD, kD};
    // The convolution biases must be caught ahead of the general ".bias" rule further down, which
    // would give them the one-dimensional shape {4} and leave the loader's reshaping untested. The
    // same goes for "fc1.bias", which is 16 long and not 4.
    if (canonical == "enc.conv.0.bias" || canonical == "enc.conv.1.bias") return {1, kD};  // as the files store it
    if (ends_with(canonical, "fc1.weight")) return {kD, 4 * kD};
    if (ends_with(canonical, "fc1.bias")) return {4 * kD};
    if (ends_with(canonical, "fc2.weight")) return {4 * kD, kD};
    if (ends_with(canonical, ".bias") || canonical.find("norm") != std::string::npos) return {kD};
    // Whatever matched none of the rules above is taken to be a square projection. A new kind of
    // tensor in the name map would silently end up here, so it needs its own rule if its shape
    // differs.
    return {kD, kD};
}

// Builds a float tensor whose contents identify it. The offset added to the seed runs from 0 to
// 0.996, so tensors whose seeds lie 1.0 apart share no values, and a payload loaded under the
// wrong name shows up in a comparison. The period of 997 is no multiple of the width, so shifted
// rows differ as well.
LegacyBinTensor make_tensor(const std::string & legacy, const std::string & canonical, const std::vector<int32_t> & hp,
                            float seed) {
    LegacyBinTensor t{legacy, 0, legacy_dims(canonical, hp), {}};
    size_t n = 1;
    for (const int32_t d : t.dims) n *= static_cast<size_t>(d);
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = seed + 0.001f * static_cast<float>(i % 997);
    t.payload.assign(reinterpret_cast<const char *>(values.data()), n * sizeof(float));
    return t;
}

// A complete file of width kD with every tensor the name map asks for.
LegacyWhisperBin complete_file(int32_t n_vocab, int32_t n_audio_layer, int32_t n_text_layer, int32_t n_mels = 80) {
    LegacyWhisperBin f;
    // The order is vocabulary, then context, width, heads and layers of the encoder (3, 4, 1, n),
    // the same four for the decoder (5, 4, 2, n), the mel count and a final 0. Tests overwrite
    // entries by index, for example 0 for the vocabulary and 2 for the encoder width.
    f.hparams = {n_vocab, 3, kD, 1, n_audio_layer, 5, kD, 2, n_text_layer, n_mels, 0};
    f.mel_rows = n_mels;
    // Just three tokens are stored although n_vocab claims over fifty thousand; the loader accepts
    // the difference and derives the control tokens from n_vocab.
    f.vocab = {"!", "\"", "hello"};
    // Drops any tensors the writer starts with, since one that is not in the name map would be
    // refused as unconsumed.
    f.tensors.clear();
    float seed = 0.0f;
    // The order of the three groups matters to the defect cases, which take the front tensor to be
    // the encoder's positional embedding and the back one to be the last decoder block's
    // "mlp.2.bias". The seed keeps rising across the groups, so no two tensors get the same one.
    for (const LegacyNameEntry & e : LegacyNameMap::fixed())
        f.tensors.push_back(make_tensor(e.legacy, e.canonical, f.hparams, seed += 1.0f));
    for (int i = 0; i < n_audio_layer; ++i)
        for (const LegacyNameEntry & e : LegacyNameMap::encoder_block())
            f.tensors.push_back(make_tensor(format(e.legacy, i), format(e.canonical, i), f.hparams, seed += 1.0f));
    for (int i = 0; i < n_text_layer; ++i)
        for (const LegacyNameEntry & e : LegacyNameMap::decoder_block())
            f.tensors.push_back(make_tensor(format(e.legacy, i), format(e.canonical, i), f.hparams, seed += 1.0f));
    return f;
}

using Loaded = test::LoadedModel<WhisperModel>;

Loaded load_file(const std::string & bytes) { return test::load_whisper_bin(bytes); }

// Copies through the backend call, as tensor data need not be directly readable from the host. It
// works for float32 tensors only: the buffer is sized by element count while ggml_nbytes decides
// how much is written.
std::vector<float> read_tensor(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Looks a payload up by its name in the file. An unknown name gives an empty vector, so a misspelt
// name makes the comparison fail and not pass unnoticed. The bytes are copied with memcpy because
// a char buffer must not be read through a float pointer.
std::vector<float> payload_floats(const LegacyWhisperBin & f, const std::string & legacy) {
    for (const LegacyBinTensor & t : f.tensors)
        if (t.name == legacy) {
            std::vector<float> v(t.payload.size() / sizeof(float));
            std::memcpy(v.data(), t.payload.data(), t.payload.size());
            return v;
        }
    return {};
}

TEST(WhisperLegacy, EnglishOnlyFileBuildsTheModel) {
    const LegacyWhisperBin file = complete_file(51864, 4, 1);
    const Loaded l = load_file(file.bytes());
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const WhisperModel & m = l.m();
    // The four encoder layers settle the size name here; the single decoder layer does not prevent
    // it.
    EXPECT_EQ(m.variant, "whisper-tiny.en");
    EXPECT_EQ(m.hparams.sot_token_id, 50257);
    EXPECT_EQ(m.hparams.decoder_start_token_id, 50257);
    EXPECT_EQ(m.hparams.no_timestamps_token_id, 50362);
    EXPECT_EQ(m.hparams.prev_sot_token_id, 50360);
    // The task ids stay unset for an English-only file, although their slots 50357 and 50358 exist
    // in the embedding and are suppressed below.
    EXPECT_EQ(m.hparams.transcribe_token_id, -1);
    EXPECT_EQ(m.hparams.translate_token_id, -1);
    EXPECT_EQ(m.hparams.encoder_ffn_dim, 4 * kD);
    EXPECT_EQ(m.hparams.frontend_sample_rate, 16000);
    // The list is 84 ordinary tokens, the last at index 83, followed by 6 control ids. It stops at
    // 50361, so the no-timestamps id 50362 is not among them.
    ASSERT_EQ(m.hparams.suppress_tokens.size(), 84u + 6u);
    EXPECT_EQ(m.hparams.suppress_tokens[83], 49146);
    EXPECT_EQ(std::vector<int32_t>(m.hparams.suppress_tokens.end() - 6, m.hparams.suppress_tokens.end()),
              (std::vector<int32_t>{50257, 50357, 50358, 50359, 50360, 50361}));
    EXPECT_EQ(m.hparams.begin_suppress_tokens, (std::vector<int32_t>{220, 50256}));
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.language_codes, std::vector<std::string>{"en"});
    // For an English-only file the codes and the token ids are not parallel: there is one code and
    // no id, so code that indexes one list by the other has to check first.
    EXPECT_TRUE(m.language_token_ids.empty());
    EXPECT_EQ(m.languages, std::vector<std::string>{"en"});

    // Control tokens can be found by name and id without being appended to this list, which keeps
    // the size stored in the file.
    EXPECT_EQ(m.vocab.tokens.size(), 3u);
    EXPECT_EQ(m.vocab.eos_id, 50256);
    EXPECT_EQ(m.vocab.find("<|endoftext|>"), 50256);
    EXPECT_EQ(m.vocab.find("<|startofprev|>"), 50360);
    EXPECT_EQ(m.vocab.find("<|nospeech|>"), 50361);
    EXPECT_EQ(m.vocab.find("<|notimestamps|>"), 50362);
    EXPECT_EQ(m.vocab.find("<|0.00|>"), 50363);
    // Timestamps advance by 0.02 s, so 30.00 lies 1500 steps after 0.00. 50363 + 1500 = 51863 is
    // the last index of a vocabulary of 51864.
    EXPECT_EQ(m.vocab.find("<|30.00|>"), 50363 + 1500);
    EXPECT_EQ(m.vocab.find("<|transcribe|>"), -1);
    EXPECT_EQ(m.vocab.find("<|en|>"), -1);

    // Payloads land under their canonical names; the stored 1 x d bias becomes one dimension.
    EXPECT_EQ(read_tensor(m.weights.token_embd), payload_floats(file, "decoder.token_embedding.weight"));
    EXPECT_EQ(read_tensor(m.weights.decoder_blocks[0].fc2_w), payload_floats(file, "decoder.blocks.0.mlp.2.weight"));
    // ggml_n_dims drops only trailing dimensions of 1, so the stored {1, 4} would count as 2 here.
    // The result is 1 only if the leading 1 was removed.
    ASSERT_EQ(ggml_n_dims(m.weights.conv0_b), 1);
    EXPECT_EQ(m.weights.conv0_b->ne[0], kD);
    EXPECT_EQ(read_tensor(m.weights.conv1_b), payload_floats(file, "encoder.conv2.bias"));

    // The file's filterbank and a periodic Hann window, in the tensors and in the front end.
    std::vector<float> bank(80 * 201);
    // Has to match the filterbank the bin writer emits. Multiples of 0.25 in this range are exact
    // in float, which is why plain equality works.
    for (size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<float>(i) * 0.25f;
    EXPECT_EQ(read_tensor(m.weights.mel_filterbank), bank);
    // The divisor in the formula is the length 400 and not 399, which is what makes the window
    // periodic. A stride of 37 samples eleven points, from 0 to 370.
    const std::vector<float> window = read_tensor(m.weights.window);
    ASSERT_EQ(window.size(), 400u);
    for (size_t i = 0; i < window.size(); i += 37)
        EXPECT_NEAR(window[i], 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 400.0)), 1e-7);
    EXPECT_TRUE(m.frontend.has_value());
}

TEST(WhisperLegacy, MultilingualFilesRegisterTaskAndLanguageTokens) {
    struct Case {
        int32_t n_vocab;
        size_t n_languages;
        int32_t translate, no_timestamps;
    };
    // The ids follow from the language count. Languages start at 50259, so 100 of them put
    // translate at 50359 and 99 put it at 50358. Transcribe comes next, and no-timestamps is five
    // after translate: 50364 and 50363.
    for (const Case c : {Case{51866, 100, 50359, 50364}, Case{51865, 99, 50358, 50363}}) {
        SCOPED_TRACE(c.n_vocab);
        const Loaded l = load_file(complete_file(c.n_vocab, 2, 1).bytes());
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const WhisperModel & m = l.m();
        // Two encoder layers match no known size, so the name carries no size suffix.
        EXPECT_EQ(m.variant, "whisper");
        EXPECT_EQ(m.hparams.sot_token_id, 50258);
        EXPECT_EQ(m.hparams.translate_token_id, c.translate);
        EXPECT_EQ(m.hparams.transcribe_token_id, c.translate + 1);
        EXPECT_EQ(m.hparams.no_timestamps_token_id, c.no_timestamps);
        EXPECT_EQ(m.vocab.find("<|0.00|>"), c.no_timestamps + 1);
        EXPECT_EQ(m.vocab.find("<|transcribe|>"), c.translate + 1);
        EXPECT_EQ(m.vocab.find("<|startoftranscript|>"), 50258);
        EXPECT_EQ(m.hparams.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
        // Here 82 ordinary tokens precede the 6 control ids, so index 82 is the first control id,
        // start of transcript. The last is translate + 4, one short of the no-timestamps id.
        ASSERT_EQ(m.hparams.suppress_tokens.size(), 82u + 6u);
        EXPECT_EQ(m.hparams.suppress_tokens[82], 50258);
        EXPECT_EQ(m.hparams.suppress_tokens.back(), c.translate + 4);
        EXPECT_TRUE(m.caps.lang_detect);
        EXPECT_TRUE(m.caps.translate);
        ASSERT_EQ(m.language_codes.size(), c.n_languages);
        ASSERT_EQ(m.language_token_ids.size(), c.n_languages);
        EXPECT_EQ(m.language_codes.front(), "en");
        EXPECT_EQ(m.language_token_ids.front(), 50259);
        EXPECT_EQ(m.vocab.find("<|" + m.language_codes.back() + "|>"), m.language_token_ids.back());
        // Cantonese is the hundredth language: 50259 + 99 = 50358. In the 99-language file that
        // same id is the translate token, so the lookup must find nothing.
        EXPECT_EQ(m.vocab.find("<|yue|>"), c.n_languages == 100 ? 50358 : -1);
        // Every control id the runs use indexes the embedding.
        EXPECT_LT(m.vocab.find("<|30.00|>"), c.n_vocab);
    }
}

// With 32 encoder layers the decoder decides first: 4 layers mean turbo whatever the mel count,
// while 32 layers mean large-v3 for 128 mels and large for 80. An unlisted depth such as 5 keeps
// the bare name, and ".en" is added whenever the model is not multilingual.
TEST(WhisperLegacy, SizeNameFollowsTheGeometry) {
    struct Case {
        int32_t n_audio_layer, n_text_layer, n_mels;
        bool multilingual;
        const char * name;
    };
    for (const Case c :
         {Case{4, 4, 80, false, "whisper-tiny.en"}, Case{6, 6, 80, false, "whisper-base.en"},
          Case{12, 12, 80, true, "whisper-small"}, Case{24, 24, 80, true, "whisper-medium"},
          Case{32, 32, 128, true, "whisper-large-v3"}, Case{32, 32, 80, true, "whisper-large"},
          Case{32, 4, 80, true, "whisper-large-v3-turbo"}, Case{32, 4, 128, true, "whisper-large-v3-turbo"},
          Case{5, 5, 80, true, "whisper"}, Case{5, 5, 80, false, "whisper.en"}}) {
        WhisperBinHparams hp;
        hp.n_audio_layer = c.n_audio_layer;
        hp.n_text_layer = c.n_text_layer;
        hp.n_mels = c.n_mels;
        EXPECT_EQ(legacy_size_name(hp, c.multilingual), c.name);
    }
}

TEST(WhisperLegacy, DefectiveFilesAreRefusedWithNoModel) {
    using Edit = std::function<void(LegacyWhisperBin &)>;
    struct Case {
        const char * what;
        Edit edit;
        sornak_status status;
        const char * message;
    };
    // Returns a reference into the file so that an edit changes it in place. A missing name
    // throws, which fails the test loudly when the name map changes.
    const auto find = [](LegacyWhisperBin & f, const std::string & name) -> LegacyBinTensor & {
        for (LegacyBinTensor & t : f.tensors)
            if (t.name == name) return t;
        throw std::runtime_error(name);
    };
    // Each edit leaves the rest of the file well formed, so that the intended check is the one
    // that answers. The truncated case works on the last tensor because nothing follows whose
    // bytes could be read in its place. The width case sets INT32_MAX, whose fourfold feed-forward
    // size does not fit in 32 bits.
    const std::vector<Case> cases = {
        {"unknown geometry", [](LegacyWhisperBin & f) { f.hparams[0] = 50000; }, SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE,
         "hparams do not match a known Whisper geometry"},
        {"extra tensor",
         [](LegacyWhisperBin & f) {
             // Two floats in 8 bytes agree with the shape {2}, so the tensor itself reads
             // correctly and only its name is at fault.
             f.tensors.push_back({"decoder.extra", 0, {2}, std::string(8, '\0')});
         },
         SORNAK_STATUS_GGUF_LOAD_ERROR, "1 whisper-bin: unconsumed .bin tensor \"decoder.extra\""},
        {"missing tensor", [](LegacyWhisperBin & f) { f.tensors.pop_back(); }, SORNAK_STATUS_GGUF_LOAD_ERROR,
         "missing tensor \"decoder.blocks.0.mlp.2.bias\" (canonical \"dec.blocks.0.ffn.fc2.bias\")"},
        {"duplicate tensor", [](LegacyWhisperBin & f) { f.tensors.push_back(f.tensors.front()); },
         SORNAK_STATUS_GGUF_LOAD_ERROR, "duplicate tensor \"encoder.positional_embedding\" in .bin"},
        {"shape the binder refuses",
         [&](LegacyWhisperBin & f) {
             // Dimension and payload grow together, to 5 floats in 20 bytes. With the old 16 bytes
             // the reader would fail first and the shape would not reach the binder. The expected
             // message uses the canonical name because the binder works with those.
             LegacyBinTensor & t = find(f, "decoder.ln.weight");
             t.dims = {kD + 1};
             t.payload.resize((kD + 1) * sizeof(float));
         },
         SORNAK_STATUS_GGUF_LOAD_ERROR, "dec.final_norm.weight"},
        {"truncated payload", [](LegacyWhisperBin & f) { f.tensors.back().payload.resize(4); },
         SORNAK_STATUS_GGUF_LOAD_ERROR, "payload runs past end of file"},
        {"width whose feed-forward overflows", [](LegacyWhisperBin & f) { f.hparams[2] = INT32_MAX; },
         SORNAK_STATUS_GGUF_LOAD_ERROR, "3 whisper-bin: model width 2147483647 is too large"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new file for each case, since the edits modify it in place and would otherwise pile
        // up.
        LegacyWhisperBin file = complete_file(51864, 1, 1);
        c.edit(file);
        const Loaded l = load_file(file.bytes());
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(c.message)) << (l.log.empty() ? "" : l.log.back());
    }
}

// Offsets of the file's integer fields that shape everything after them: hyper-parameters, mel
// dimensions, vocabulary count and lengths, and every tensor header.
std::vector<size_t> structural_offsets(const LegacyWhisperBin & f) {
    std::vector<size_t> out;
    // Starts past the 4-byte magic. The walk repeats the layout that bytes() writes, so the two
    // have to change together.
    size_t at = 4;
    // Eleven hyper-parameters and the two mel dimensions make 13 integers at offsets 4 to 52,
    // which leaves the position at 56, the start of the filterbank floats.
    for (size_t i = 0; i < f.hparams.size() + 2; ++i, at += 4) out.push_back(at);
    at += 4 * static_cast<size_t>(f.mel_rows) * static_cast<size_t>(f.mel_cols);
    out.push_back(at);
    at += 4;
    for (const std::string & token : f.vocab) {
        out.push_back(at);
        at += 4 + token.size();
    }
    for (const LegacyBinTensor & t : f.tensors) {
        // A tensor header is three integers followed by one per dimension. The name and the
        // payload come straight after it without padding, so the next header may start at an
        // unaligned offset.
        for (size_t i = 0; i < 3 + t.dims.size(); ++i) out.push_back(at + 4 * i);
        at += 12 + 4 * t.dims.size() + t.name.size() + t.payload.size();
    }
    return out;
}

// Every structural field overwritten with a hostile value, and cuts anywhere in the file: the
// loader answers a load error, an unsupported geometry or (for a harmless change) a model, and
// never leaves a partial one; under the sanitizers nothing reads or writes out of bounds.
TEST(WhisperLegacy, MutatedFilesLoadWholeOrNotAtAll) {
    const LegacyWhisperBin file = complete_file(51864, 1, 1);
    const std::string bytes = file.bytes();
    const int32_t hostile[] = {0, -1, 1, 3, 31, 64, 1 << 20, 0x7fffffff, INT32_MIN};
    // The fixed seed makes the drawn values and cuts the same on each run, so the index in a
    // failure's trace identifies the variant.
    std::mt19937 rng(7);
    // Each entry is a copy of the whole file, whose token embedding alone takes 51864 * 4 * 4 =
    // 829824 bytes. A further hostile value adds one copy for each of the 17 fields before the
    // tensors.
    std::vector<std::string> variants;
    const std::vector<size_t> fields = structural_offsets(file);
    for (size_t i = 0; i < fields.size(); ++i) {
        // Guards the 4-byte overwrite below, and catches a walk that has drifted away from the
        // real layout.
        ASSERT_LE(fields[i] + 4, bytes.size());
        // Every value on the fields before the tensors, a drawn one on each tensor header field.
        const bool header = i < file.hparams.size() + 3 + file.vocab.size();
        for (size_t k = 0; k < std::size(hostile); ++k) {
            // Fields of the tensor headers get a single variant, with its value drawn at random,
            // to keep the number of loads down.
            if (!header && k > 0) break;
            std::string v = bytes;
            const int32_t value = header ? hostile[k] : hostile[rng() % std::size(hostile)];
            // Copied bytewise because the offset can be odd: the first token is one character long
            // and shifts everything after it.
            std::memcpy(v.data() + fields[i], &value, sizeof value);
            variants.push_back(std::move(v));
        }
    }
    // The remainder is smaller than the file size, so each cut drops at least one byte, and a
    // length of 0 gives an empty file.
    for (int i = 0; i < 40; ++i) variants.push_back(bytes.substr(0, rng() % bytes.size()));
    for (size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(i);
        const Loaded l = load_file(variants[i]);
        EXPECT_TRUE(l.status == SORNAK_STATUS_OK || l.status == SORNAK_STATUS_GGUF_LOAD_ERROR ||
                    l.status == SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE)
            << l.status << ": " << (l.log.empty() ? "" : l.log.back());
        // Checks both directions: success without a model fails, and so does an error that still
        // hands one out.
        EXPECT_EQ(l.model != nullptr, l.status == SORNAK_STATUS_OK);
    }
}

TEST(WhisperLegacy, HannWindowIsPeriodic) {
    const std::vector<float> w = hann_window_periodic(8);
    // Sample i is 0.5 * (1 - cos(2 * pi * i / 8)), so the peak of 1 falls on i = 4 and the last
    // sample is 0.146 and not 0. A symmetric window would divide by 7 and end on 0.
    const std::vector<float> expected = {0.0f, 0.14644661f, 0.5f, 0.85355339f, 1.0f, 0.85355339f, 0.5f, 0.14644661f};
    ASSERT_EQ(w.size(), expected.size());
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], expected[i], 1e-7);
    EXPECT_TRUE(hann_window_periodic(0).empty());
}

}  // namespace
}  // namespace sornak::whisper
