/*
 * Builds a synthetic model from a fixed vocabulary, a tensor list derived from the geometry fields
 * and values for each tensor; fill() puts them into a writer and write() saves the file. Sizes
 * flow from num_mels and lfr_m to d_input(), and from the vocabulary to the CTC head. The lists
 * are built afresh at each call, so a field changed between calls takes effect in keys and shapes
 * together.
 */
#include "support/sensevoice_fixture.h"

#include "support/sanm_fixture.h"

#include <algorithm>
#include <stdexcept>

namespace sornak::test {
namespace {

// Index of the first ordinary piece. It must move when a tag is added to vocabulary().
constexpr size_t kControlEnd = 13;  // ids 1 … 12 are control pieces

}  // namespace

std::vector<std::string> SenseVoiceFixture::vocabulary() {
    return {"<unk>",
            "<s>",
            "</s>",
            "<|zh|>",
            "<|en|>",
            "<|yue|>",
            "<|ja|>",
            "<|ko|>",
            "<|nospeech|>",
            "<|HAPPY|>",
            "<|Speech|>",
            "<|withitn|>",
            "<|woitn|>",
            "\xE2\x96\x81hello",
            "\xE2\x96\x81world",
            "\xE2\x96\x81good"};
}

// The id is the place in the list: "<|en|>" gives 4. An unknown piece throws instead of falling
// back to "<unk>".
int32_t SenseVoiceFixture::id(const std::string & piece) {
    const std::vector<std::string> v = vocabulary();
    const auto it = std::find(v.begin(), v.end(), piece);
    if (it == v.end()) throw std::invalid_argument("no piece " + piece);
    return static_cast<int32_t>(it - v.begin());
}

std::vector<FixtureTensor> SenseVoiceFixture::tensors() const {
    std::vector<FixtureTensor> list;
    const int64_t di = d_input();
    list.push_back({"frontend.cmvn.shift", GGML_TYPE_F32, {di}, FixtureInit::kBias});
    list.push_back({"frontend.cmvn.scale", GGML_TYPE_F32, {di}, FixtureInit::kNormScale});
    // Sixteen rows, so that the default prefix rows 0 to 15 all exist.
    list.push_back({"enc.embed.weight", GGML_TYPE_F32, {di, 16}, FixtureInit::kNormScale});
    append_sanm_encoder_tensors(&list, {n_blocks, tp_blocks, d_model, n_heads, d_ff, kernel}, di, matrix, conv);
    list.push_back({"ctc.head.weight", matrix, {d_model, vocab_size()}, FixtureInit::kWeight});
    list.push_back({"ctc.head.bias", GGML_TYPE_F32, {vocab_size()}, FixtureInit::kBias});
    return list;
}

std::vector<float> SenseVoiceFixture::values(const FixtureTensor & tensor) const {
    // A designed value wins over the seeded draw and is returned as given, so its length must
    // match the tensor's element count.
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

std::vector<float> SenseVoiceFixture::values(const std::string & name) const {
    // The name must be in tensors(): one that stands only in `designed` throws.
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void SenseVoiceFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "sensevoice");
    if (!variant.empty()) w.str("stt.variant", variant);
    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> types(vocab.size(), 1);
    for (size_t i = 0; i < vocab.size(); ++i) {
        // Scores fall by one per id (0, -1, -2), so no two pieces tie.
        scores[i] = -static_cast<float>(i);
        // Type 2 marks "<unk>", 3 the control pieces, and the preset 1 the words.
        if (i == 0)
            types[i] = 2;
        else if (i < kControlEnd)
            types[i] = 3;
    }
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", types);
    w.u32("tokenizer.ggml.unknown_token_id", 0)
        .u32("tokenizer.ggml.bos_token_id", 1)
        .u32("tokenizer.ggml.eos_token_id", 2);

    const std::string e = "stt.sensevoice.encoder.", s = "stt.sensevoice.special.";
    write_sanm_encoder_keys(w, e, {n_blocks, tp_blocks, d_model, n_heads, d_ff, kernel}, d_input());
    // These are rows of the prefix table, not token ids: lang_ja is row 11, while the piece
    // "<|ja|>" has id 6.
    w.u32(s + "lang_auto", lang_auto)
        .u32(s + "lang_zh", lang_zh)
        .u32(s + "lang_en", lang_en)
        .u32(s + "lang_yue", lang_yue)
        .u32(s + "lang_ja", lang_ja)
        .u32(s + "lang_ko", lang_ko)
        .u32(s + "lang_nospeech", lang_nospeech)
        .u32(s + "withitn", withitn)
        .u32(s + "woitn", woitn);
    write_fbank_frontend_keys(w, {num_mels, sample_rate, win_length, hop_length, lfr_m, lfr_n, "per_feature"});

    write_fixture_tensors(*this, tensors(), edit, w);
}

void SenseVoiceFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
