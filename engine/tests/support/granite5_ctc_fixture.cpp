/*
 * Builds tiny GGUF model files for tests of a CTC encoder. fill writes the tokenizer, encoder and
 * front end keys, then hands the list from tensors to write_fixture_tensors along with the fixture
 * itself. Shapes and metadata are both computed from the same fields, so they agree unless a test
 * edits one of them. Values come from `designed` when the name is there and are drawn from the
 * seed otherwise; force_class fills two such entries and needs `hidden` to be final.
 */
#include "support/granite5_ctc_fixture.h"

#include <stdexcept>

namespace sornak::test {

// The size of this list sets output_dim, and with it the shapes of ctc_proj and ctc_bypass, so
// adding a piece resizes both. "fox" is a separate literal because its "f" would otherwise be read
// as part of the hex escape.
std::vector<std::string> Granite5CtcFixture::vocabulary() {
    return {"<blank>",
            "<unk>",
            "\xE2\x96\x81hello",
            "\xE2\x96\x81world",
            "\xE2\x96\x81quick",
            "\xE2\x96\x81"
            "fox",
            "s",
            "\xE2\x96\x81"};
}

// With zero weights the logits equal the bias on any input: 5 for `id`, 0 for the rest. `id` must
// be below output_dim(), as it indexes the vector directly.
void Granite5CtcFixture::force_class(int32_t id) {
    const int64_t v = output_dim();
    designed["enc.ctc_proj.weight"] = std::vector<float>(static_cast<size_t>(hidden * v), 0.0f);
    std::vector<float> bias(static_cast<size_t>(v), 0.0f);
    bias[static_cast<size_t>(id)] = 5.0f;
    designed["enc.ctc_proj.bias"] = bias;
}

std::vector<FixtureTensor> Granite5CtcFixture::tensors() const {
    std::vector<FixtureTensor> list;
    // The defaults give a = 2 * 8 = 16 and cw = 16 * 2 = 32. The int64_t braces widen before
    // multiplying.
    const int64_t d = hidden, a = int64_t{n_heads} * head_dim, f = intermediate, cw = d * conv_expansion;
    const int64_t v = output_dim();
    // `matrix` is used without a fallback, so its block size must divide every row length, down to
    // the head_dim of the position table.
    const auto linear = [&](const std::string & name, int64_t in, int64_t out) {
        list.push_back({name + ".weight", matrix, {in, out}, FixtureInit::kWeight});
        list.push_back({name + ".bias", GGML_TYPE_F32, {out}, FixtureInit::kBias});
    };
    const auto norm = [&](const std::string & name, int64_t width) {
        list.push_back({name + ".weight", GGML_TYPE_F32, {width}, FixtureInit::kNormScale});
        list.push_back({name + ".bias", GGML_TYPE_F32, {width}, FixtureInit::kBias});
    };
    linear("enc.input_linear", stacked_width(), d);
    linear("enc.ctc_proj", d, v);
    linear("enc.ctc_bypass", v, d);
    for (int n = 0; n < n_layers; ++n) {
        const std::string b = "enc.blocks." + std::to_string(n) + ".";
        norm(b + "norm_ff1", d);
        linear(b + "ff1.linear1", d, f);
        linear(b + "ff1.linear2", f, d);
        norm(b + "norm_attn", d);
        list.push_back({b + "attn.q.weight", matrix, {d, a}, FixtureInit::kWeight});
        // Keys and values share one matrix, hence 2 * a outputs. Neither it nor the query has a
        // bias.
        list.push_back({b + "attn.kv.weight", matrix, {d, 2 * a}, FixtureInit::kWeight});
        linear(b + "attn.out", a, d);
        // One row per relative offset from -max_pos_emb to max_pos_emb: 9 rows for 4.
        list.push_back(
            {b + "attn.rel_pos_emb.weight", matrix, {head_dim, 2 * int64_t{max_pos_emb} + 1}, FixtureInit::kWeight});
        norm(b + "norm_conv", d);
        linear(b + "conv.pointwise1", d, 2 * cw);
        list.push_back({b + "conv.depthwise.weight", conv, {conv_kernel, 1, cw}, FixtureInit::kWeight});
        list.push_back({b + "conv.bn.weight", GGML_TYPE_F32, {cw}, FixtureInit::kNormScale});
        list.push_back({b + "conv.bn.bias", GGML_TYPE_F32, {cw}, FixtureInit::kBias});
        // Batch norm needs its stored mean and variance at inference, so they are tensors of their
        // own beside the scale and shift.
        list.push_back({b + "conv.bn.running_mean", GGML_TYPE_F32, {cw}, FixtureInit::kBnMean});
        list.push_back({b + "conv.bn.running_var", GGML_TYPE_F32, {cw}, FixtureInit::kBnVar});
        linear(b + "conv.pointwise2", cw, d);
        norm(b + "norm_ff2", d);
        linear(b + "ff2.linear1", d, f);
        linear(b + "ff2.linear2", f, d);
        norm(b + "norm_out", d);
    }
    // Positive filter weights and window, so that every band has energy.
    list.push_back({"frontend.mel_filterbank", GGML_TYPE_F32, {n_fft / 2 + 1, n_mels}, FixtureInit::kBnVar});
    list.push_back({"frontend.window", GGML_TYPE_F32, {win_length}, FixtureInit::kBnVar});
    return list;
}

// Designed values are returned without a size check, so they must hold the product of the tensor's
// ne.
std::vector<float> Granite5CtcFixture::values(const FixtureTensor & tensor) const {
    const auto it = designed.find(tensor.name);
    return it != designed.end() ? it->second : drawn_values(tensor, seed);
}

// Searches the unedited list, so a name found only in `designed` throws too. The result is the F32
// input, before any conversion to the stored type.
std::vector<float> Granite5CtcFixture::values(const std::string & name) const {
    for (const auto & t : tensors())
        if (t.name == name) return values(t);
    throw std::invalid_argument("no fixture tensor " + name);
}

void Granite5CtcFixture::fill(GgufWriter & w, const ParakeetFixture::TensorEdit & edit) const {
    w.str("general.architecture", "granite_speech5_ctc");
    if (!variant.empty()) w.str("stt.variant", variant);
    const std::vector<std::string> vocab = vocabulary();
    std::vector<float> scores(vocab.size());
    std::vector<int32_t> types(vocab.size(), 1);
    for (size_t i = 0; i < vocab.size(); ++i) scores[i] = -static_cast<float>(i);
    // Type 3 marks the blank as a control piece and 2 the unknown piece, matching unknown_token_id
    // below.
    types[0] = 3;
    types[1] = 2;
    w.str("tokenizer.ggml.model", "unigram").strs("tokenizer.ggml.tokens", vocab);
    w.f32s("tokenizer.ggml.scores", scores).i32s("tokenizer.ggml.token_type", types);
    w.u32("tokenizer.ggml.unknown_token_id", 1);

    const std::string e = "stt.granite5_ctc.encoder.";
    // input_dim uses stacked_width, as enc.input_linear does: 4 mels, doubled by deltas and again
    // by stacking, make 16. Setting the input_dim field changes both together but leaves the front
    // end keys alone.
    w.u32(e + "n_layers", n_layers)
        .u32(e + "hidden", hidden)
        .u32(e + "n_heads", n_heads)
        .u32(e + "head_dim", head_dim)
        .u32(e + "intermediate", intermediate)
        .u32(e + "input_dim", stacked_width())
        .u32(e + "output_dim", output_dim())
        .u32(e + "conv_kernel_size", conv_kernel)
        .u32(e + "conv_expansion", conv_expansion)
        .u32(e + "context_size", context_size)
        .u32(e + "max_pos_emb", max_pos_emb)
        .u32(e + "self_cond_layer", self_cond_layer);
    if (!subsample_layers.empty()) w.i32s(e + "subsample_layers", subsample_layers);
    w.u32("stt.granite5_ctc.blank_id", blank_id);
    w.str("stt.frontend.type", "logmel")
        .u32("stt.frontend.sample_rate", sample_rate)
        .u32("stt.frontend.num_mels", n_mels)
        .u32("stt.frontend.n_fft", n_fft)
        .u32("stt.frontend.win_length", win_length)
        .u32("stt.frontend.hop_length", hop_length)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "per_utterance")
        .f32("stt.frontend.dither", 0.0f);
    // The key appears only when deltas are off; stacked_width then drops from 16 to 8.
    if (!deltas) w.boolean("stt.frontend.deltas", false);
    w.u32("stt.frontend.delta_win_length", 3)
        .f32("stt.frontend.logmel_floor_db", -80.0f)
        .u32("stt.frontend.stack_factor", 2);
    write_fixture_tensors(*this, tensors(), edit, w);
}

void Granite5CtcFixture::write(const std::string & path, const ParakeetFixture::TensorEdit & edit) const {
    GgufWriter w;
    fill(w, edit);
    w.write(path);
}

}  // namespace sornak::test
