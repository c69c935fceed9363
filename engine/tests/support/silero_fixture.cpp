/*
 * Makes a detector network and writes its weights in two file layouts. tensors() computes the DFT
 * basis and draws the rest from the seed. fill() passes them to a GGUF writer, while
 * SileroBin::from() gives them their legacy names and dimensions as records, which bytes() joins
 * into one file. Both paths start from tensors(), so one fixture gives the same weights in both
 * files unless an edit changes them.
 */
#include "support/silero_fixture.h"

#include <ggml.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "support/files.h"
#include "support/whisper_bin_writer.h"

namespace sornak::test {
namespace {

// Canonical name, legacy name; the legacy dimensions are the canonical shape except for the basis.
const std::pair<const char *, const char *> kLegacyNames[] = {
    {"frontend.stft_basis", "_model.stft.forward_basis_buffer"},
    {"enc.0.conv.weight", "_model.encoder.0.reparam_conv.weight"},
    {"enc.1.conv.weight", "_model.encoder.1.reparam_conv.weight"},
    {"enc.2.conv.weight", "_model.encoder.2.reparam_conv.weight"},
    {"enc.3.conv.weight", "_model.encoder.3.reparam_conv.weight"},
    {"enc.0.conv.bias", "_model.encoder.0.reparam_conv.bias"},
    {"enc.1.conv.bias", "_model.encoder.1.reparam_conv.bias"},
    {"enc.2.conv.bias", "_model.encoder.2.reparam_conv.bias"},
    {"enc.3.conv.bias", "_model.encoder.3.reparam_conv.bias"},
    {"lstm.weight_ih", "_model.decoder.rnn.weight_ih"},
    {"lstm.weight_hh", "_model.decoder.rnn.weight_hh"},
    {"lstm.bias_ih", "_model.decoder.rnn.bias_ih"},
    {"lstm.bias_hh", "_model.decoder.rnn.bias_hh"},
    {"head.weight", "_model.decoder.decoder.2.weight"},
    {"head.bias", "_model.decoder.decoder.2.bias"},
};

// A Hann-windowed DFT: row b the real kernel of bin b, row B + b its imaginary kernel.
std::vector<float> dft_basis(int n_fft) {
    // Bins 0 to n_fft / 2: an n_fft of 256 gives 129 bins, so 258 rows of 256 values.
    const int bins = n_fft / 2 + 1;
    std::vector<float> v(static_cast<size_t>(2 * bins) * n_fft);
    for (int b = 0; b < bins; ++b) {
        for (int n = 0; n < n_fft; ++n) {
            // The periodic Hann window: dividing by n_fft, not n_fft - 1, puts the peak of 1
            // exactly at n = n_fft / 2.
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / n_fft);
            const double a = 2.0 * std::numbers::pi * b * n / n_fft;
            v[static_cast<size_t>(b) * n_fft + n] = static_cast<float>(w * std::cos(a));
            // The minus sign is that of the forward transform, e^(-ia).
            v[static_cast<size_t>(bins + b) * n_fft + n] = static_cast<float>(-w * std::sin(a));
        }
    }
    return v;
}

}  // namespace

SileroFixture SileroFixture::small() {
    SileroFixture f;
    f.n_fft = 64;
    f.hop_length = 32;
    f.frame_samples = 128;
    f.context_samples = 16;
    f.reflect_pad = 24;  // window 144, padded 168: 4 STFT frames
    // The first entry is the bin count, 64 / 2 + 1 = 33. Nothing derives it, so a new n_fft needs
    // a new first entry.
    f.channels = {33, 20, 12, 12, 24};
    f.strides = {1, 2, 2, 1};
    f.lstm_hidden = 16;
    return f;
}

std::vector<SileroTensor> SileroFixture::tensors() const {
    const int64_t h = lstm_hidden, bins = n_fft / 2 + 1;
    std::vector<SileroTensor> out;
    out.push_back({"frontend.stft_basis", {n_fft, 2 * bins}, dft_basis(n_fft), GGML_TYPE_F32});
    // Each drawn tensor gets its own seed, 1001, 1002 and so on for seed 1, in the order of the
    // calls below. Adding or moving a call changes the values of the tensors after it.
    uint64_t s = seed * 1000;
    const auto random = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        size_t n = 1;
        for (const int64_t d : ne) n *= static_cast<size_t>(d);
        out.push_back({name, std::move(ne), random_values(n, ++s, scale), GGML_TYPE_F32});
    };
    // The scale falls with the root of the inputs per output, kernel width 3 times the input
    // channels, so wide layers do not give larger sums: 1.5 / sqrt(3 * 129) is about 0.076.
    for (int k = 0; k < 4; ++k)
        random("enc." + std::to_string(k) + ".conv.weight", {3, channels[k], channels[k + 1]},
               1.5f / std::sqrt(3.0f * static_cast<float>(channels[k])));
    for (int k = 0; k < 4; ++k) random("enc." + std::to_string(k) + ".conv.bias", {channels[k + 1]}, 0.05f);
    const float lstm_scale = 1.0f / std::sqrt(static_cast<float>(h));
    // Four blocks of h outputs in one matrix: the LSTM's three gates and its cell candidate.
    random("lstm.weight_ih", {channels[4], 4 * h}, 2.0f / std::sqrt(static_cast<float>(channels[4])));
    random("lstm.weight_hh", {h, 4 * h}, lstm_scale);
    random("lstm.bias_ih", {4 * h}, 0.1f);
    random("lstm.bias_hh", {4 * h}, 0.1f);
    random("head.weight", {h}, 12.0f * lstm_scale);
    random("head.bias", {1}, 0.2f);
    // Rounded after the draws, so naming a tensor in f16 leaves the others unchanged. The stored
    // type stays F32.
    for (SileroTensor & t : out)
        if (f16.count(t.name)) t.values = dequantized(GGML_TYPE_F16, t.values, static_cast<int64_t>(t.values.size()));
    return out;
}

void SileroFixture::fill(GgufWriter & w, const std::function<bool(SileroTensor &)> & edit) const {
    w.str("general.architecture", "silero_vad");
    if (!variant.empty()) w.str("stt.variant", variant);
    w.u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", static_cast<uint32_t>(n_fft))
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(hop_length))
        .u32("stt.vad.frame_samples", static_cast<uint32_t>(frame_samples))
        .u32("stt.silero_vad.context_samples", static_cast<uint32_t>(context_samples))
        .u32("stt.silero_vad.reflect_pad", static_cast<uint32_t>(reflect_pad))
        .i32s("stt.silero_vad.encoder_channels", channels)
        .i32s("stt.silero_vad.encoder_strides", strides)
        .u32("stt.silero_vad.lstm_hidden", static_cast<uint32_t>(lstm_hidden));
    // `edit` gets a copy made after the F16 rounding, so that step does not touch the values it
    // sets.
    for (SileroTensor t : tensors()) {
        if (edit && !edit(t)) continue;
        w.tensor(t.name, t.type, t.ne, t.values);
    }
}

void SileroFixture::write_gguf(const std::string & path) const {
    GgufWriter w;
    fill(w);
    w.write(path);
}

std::string f32_payload(const std::vector<float> & values) {
    // The size is passed because float bytes contain zeros, which would end a C string early.
    return std::string(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(float));
}

std::string f16_payload(const std::vector<float> & values) {
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
    return std::string(reinterpret_cast<const char *>(half.data()), half.size() * sizeof(ggml_fp16_t));
}

SileroBin SileroBin::from(const SileroFixture & f) {
    SileroBin bin;
    for (const SileroTensor & t : f.tensors()) {
        // Each name from tensors() needs a row in kLegacyNames: without one this stays null, and a
        // std::string must not be built from null.
        const char * legacy = nullptr;
        for (const auto & [canonical, name] : kLegacyNames)
            if (t.name == canonical) legacy = name;
        SileroBinRecord r{legacy, f.f16.count(t.name) ? 1u : 0u, {}, {}};
        for (const int64_t d : t.ne) r.dims.push_back(static_cast<uint32_t>(d));
        // The legacy basis has a middle dimension of one: {256, 258} becomes {256, 1, 258}. The
        // element count, and so the payload, stays the same.
        if (t.name == "frontend.stft_basis") r.dims.insert(r.dims.begin() + 1, 1);
        // The single bias is stored as a scalar: no dimensions, but still one value in the
        // payload.
        if (t.name == "head.bias") r.dims.clear();
        // Values named in f16 are already rounded, so this conversion loses nothing more.
        r.payload = r.type == 1 ? f16_payload(t.values) : f32_payload(t.values);
        bin.records.push_back(std::move(r));
    }
    return bin;
}

std::string SileroBin::bytes() const {
    // The dims follow the version with no count in front, so adding or dropping one shifts
    // everything after it.
    std::string out = le32(magic) + le32(static_cast<uint32_t>(model_type.size())) + model_type;
    for (const uint32_t v : version) out += le32(v);
    for (const uint32_t d : dims) out += le32(d);
    for (const SileroBinRecord & r : records) {
        // The payload's length is not written: a reader has to derive it from the dimensions and
        // the type.
        out += le32(static_cast<uint32_t>(r.dims.size())) + le32(static_cast<uint32_t>(r.name.size())) + le32(r.type);
        for (const uint32_t d : r.dims) out += le32(d);
        out += r.name + r.payload;
    }
    return out;
}

void SileroBin::write(const std::string & path) const { write_file(path, bytes()); }

}  // namespace sornak::test
