// Detector files of both forms through the public load call: the model each makes, the refusal of
// a recognition session, the back end it runs on, one refusal per broken key, tensor or legacy
// field, and the derived weights against a direct evaluation of the stored ones.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/model.h"
#include "arch/silero_vad/vad_harness.h"
#include "model/arch_descriptors.h"
#include "model/registry.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/silero_fixture.h"

namespace sornak::silero_vad {
namespace {

using harness::Loaded;
using sornak::test::SileroBin;
using sornak::test::SileroFixture;
using sornak::test::SileroTensor;

// A Python module with an independent numpy version of the network; the expected weights below
// come from it and not from the C++ helpers.
const std::string kRef = std::string(SORNAK_TEST_PYTHON_DIR) + "/silero_vad_ref.py";
// One text for every kind of broken legacy file, so the table of legacy cases needs no message
// column. The leading 3 marks an error line in the captured log.
const char * const kLegacyRefusal = "3 silero_vad: invalid or unsupported Silero .bin";

// Goes through the back end because a tensor's data need not be directly addressable. It fits F32
// tensors, where ggml_nbytes is four times the element count and so equals the size of the vector.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

const SileroTensor & tensor(const std::vector<SileroTensor> & all, const std::string & name) {
    // The name has to exist, since the result of the search is dereferenced at once. The reference
    // points into all, so the list must outlive its use.
    return *std::find_if(all.begin(), all.end(), [&](const SileroTensor & t) { return t.name == name; });
}

// A recognition session is not what the detector serves.
void expect_no_recognition_session(sornak_model * model) {
    // Starts as a non-null value that is not a session, so the null check below proves that the
    // refused call cleared the output. The value itself is not dereferenced.
    sornak_session * session = reinterpret_cast<sornak_session *>(model);
    EXPECT_EQ(sornak_session_init(model, nullptr, &session), SORNAK_STATUS_ROLE_NOT_SERVED);
    EXPECT_EQ(session, nullptr);
}

int error_lines(const std::vector<std::string> & log) {
    // The first character is the level. The refusal tests want exactly 1, which shows that loading
    // stops at the first failed check and that no caller reports it a second time.
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const std::string & l) { return l[0] == '3'; }));
}

TEST(SileroVadLoad, GgufFileMakesADetectorWithTheVadTable) {
    SileroFixture f;
    const Loaded l = harness::load_gguf(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const Model & m = l.m();
    EXPECT_EQ(m.descriptor, find_arch_ops("silero_vad"));
    EXPECT_EQ(m.variant, "silero-vad-v6.2");
    EXPECT_EQ(m.roles, uint32_t{SORNAK_ROLE_VAD});
    EXPECT_EQ(m.features & kFeatureVad, kFeatureVad);
    // A detector turns audio into probabilities and has no text to decode.
    EXPECT_EQ(m.tokenizer(), nullptr);
    EXPECT_EQ(m.backend_name, "CPU");
    EXPECT_EQ(m.string_keys.at("general.architecture"), "silero_vad");
    EXPECT_GT(m.load_us, 0);
    const Hparams & hp = m.hparams;
    // The derived sizes in numbers: 256 / 2 + 1 = 129 bins, rounded up to a multiple of 8 = 136. A
    // window is 64 context + 512 new samples = 576, and the reflected 64 make it 640. That holds
    // (640 − 256) / 128 + 1 = 4 STFT frames, which the strides 1, 2, 2, 1 reduce to 4, 2, 1 and 1
    // steps.
    EXPECT_EQ(hp.freq_bins, 129);
    EXPECT_EQ(hp.padded_bins, 136);
    EXPECT_EQ(hp.window_samples, 576);
    EXPECT_EQ(hp.padded_samples, 640);
    EXPECT_EQ(hp.stft_frames, 4);
    EXPECT_EQ(std::vector<int32_t>(hp.time_steps, hp.time_steps + 4), (std::vector<int32_t>{4, 2, 1, 1}));
    const sornak_vad_ops & ops = harness::vad_table(&m);
    EXPECT_EQ(ops.frame_samples(&m), 512);
    // A null model gives 0 and not a crash, so a caller can ask before it has checked its handle.
    EXPECT_EQ(ops.frame_samples(nullptr), 0);
    expect_no_recognition_session(l.model.get());

    f.variant = "silero-vad-custom";
    EXPECT_EQ(harness::load_gguf(f).m().variant, "silero-vad-custom");
    EXPECT_EQ(harness::load_gguf(SileroFixture::small()).m().hparams.padded_bins, 40);
}

TEST(SileroVadLoad, LegacyFilesOfBothVersionsLoadWithTheirF16RecordsWidened) {
    SileroFixture f;
    // The list mixes kinds of tensors so that widening is tried on several shapes. It has to be
    // set before tensors() is taken: the comparisons below are exact, so want must hold the values
    // after rounding to half precision.
    f.f16 = {"frontend.stft_basis", "enc.0.conv.weight", "lstm.weight_hh", "head.bias"};
    const std::vector<SileroTensor> want = f.tensors();
    struct Case {
        uint32_t version[3];
        const char * text;
    };
    // These are the two accepted versions; near misses such as 5.1.3 and 6.1.2 are in the table of
    // refusals.
    for (const Case & c : {Case{{5, 1, 2}, "5.1.2"}, Case{{6, 2, 0}, "6.2.0"}}) {
        SCOPED_TRACE(c.text);
        SileroBin bin = SileroBin::from(f);
        std::copy(c.version, c.version + 3, bin.version);
        const Loaded l = harness::load_bin(bin);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const Model & m = l.m();
        EXPECT_EQ(m.descriptor, find_arch_ops("silero_vad"));
        EXPECT_EQ(m.variant, std::string("silero-vad-v") + c.text);
        // The legacy format has no key-value section, so the loader makes these entries from the
        // header's version. The whole map is compared, so an extra key fails as well.
        EXPECT_EQ(m.string_keys, (std::map<std::string, std::string>{{"general.architecture", "silero_vad"},
                                                                     {"general.version", c.text},
                                                                     {"stt.variant", m.variant}}));
        EXPECT_EQ(m.roles, uint32_t{SORNAK_ROLE_VAD});
        EXPECT_EQ(m.features & kFeatureVad, kFeatureVad);
        EXPECT_EQ(m.hparams.stft_frames, 4);
        EXPECT_EQ(m.backend_name, "CPU");
        EXPECT_EQ(harness::vad_table(&m).frame_samples(&m), 512);
        // F16 records come back as the floats their halves hold, F32 records unchanged.
        EXPECT_EQ(read_back(m.weights.stft_basis), tensor(want, "frontend.stft_basis").values);
        EXPECT_EQ(read_back(m.weights.conv_weight[0]), tensor(want, "enc.0.conv.weight").values);
        EXPECT_EQ(read_back(m.weights.conv_weight[1]), tensor(want, "enc.1.conv.weight").values);
        EXPECT_EQ(read_back(m.weights.lstm_weight_hh), tensor(want, "lstm.weight_hh").values);
        EXPECT_EQ(read_back(m.weights.head_bias), tensor(want, "head.bias").values);
        expect_no_recognition_session(l.model.get());
    }
}

TEST(SileroVadLoad, RunsOnTheCpuUnlessABackendIsNamed) {
    const sornak::test::TempDir dir;
    const std::string gguf = dir.file("vad.gguf"), bin = dir.file("vad.bin");
    SileroFixture{}.write_gguf(gguf);
    SileroBin::from(SileroFixture{}).write(bin);
    for (const std::string & path : {gguf, bin}) {
        SCOPED_TRACE(path);
        sornak_model * model = nullptr;
        // Null parameters and an explicit AUTO must come to the same result. Each model is freed
        // before the pointer is used for the next load.
        ASSERT_EQ(sornak_model_load_file(path.c_str(), nullptr, &model), SORNAK_STATUS_OK);
        EXPECT_STREQ(sornak_model_backend(model), "CPU");
        sornak_model_free(model);

        sornak_model_load_params params;
        sornak_model_load_params_init(&params);
        params.backend_request = SORNAK_BACKEND_AUTO;
        ASSERT_EQ(sornak_model_load_file(path.c_str(), &params, &model), SORNAK_STATUS_OK);
        EXPECT_STREQ(sornak_model_backend(model), "CPU");
        sornak_model_free(model);

        // No Metal device exists here, so naming it is a back-end failure.
        params.backend_request = SORNAK_BACKEND_METAL;
        sornak::test::LogCapture log;
        // Any non-null value will do: the failed load must overwrite it with null, so that a
        // caller cannot free or use what was there before.
        model = reinterpret_cast<sornak_model *>(&log);
        EXPECT_EQ(sornak_model_load_file(path.c_str(), &params, &model), SORNAK_STATUS_BACKEND_ERROR);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains("silero_vad: metal backend requested but not available"));
    }
}

TEST(SileroVadLoad, RefusesEachBrokenGgufFile) {
    using KeyEdit = std::function<void(sornak::test::GgufWriter &)>;
    using TensorEdit = std::function<bool(SileroTensor &)>;
    // The three helpers return closures that run long after the helper has returned, hence the
    // capture by value. The key is kept as a pointer, which is fine for string literals.
    const auto u32 = [](const char * key, uint32_t v) -> KeyEdit {
        return [=](sornak::test::GgufWriter & w) { w.u32(key, v); };
    };
    const auto i32s = [](const char * key, std::vector<int32_t> v) -> KeyEdit {
        return [=](sornak::test::GgufWriter & w) { w.i32s(key, v); };
    };
    const auto drop = [](const char * key) -> KeyEdit { return [=](sornak::test::GgufWriter & w) { w.remove(key); }; };
    const std::string bad = "silero_vad: invalid hparams: ";
    // One check covers several bad values, so cases share these texts; each still has to trigger
    // the check by itself.
    const std::string fft = bad + "n_fft must be even and positive, 0 < hop_length <= n_fft";
    const std::string frame = bad + "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
    const std::string hidden = bad + "lstm_hidden must be a positive multiple of 8";
    const std::string widths = bad + "encoder channels and strides must be positive";
    // keys edits the key-values in the writer. tensors is called for a tensor before it is
    // written: it may change it in place, and returning false leaves it out of the file.
    struct Case {
        const char * label;
        KeyEdit keys;
        TensorEdit tensors;
        std::string message;
    };
    // Several values sit right at a limit. A hop of 257 is one past n_fft, and a reflect pad of
    // 576 is the excluded end of 64 + 512. 4104 is a multiple of 8, so it must fail on size, and
    // 0x80000000 reads as −2147483648, a multiple of 8 that is not positive. An n_fft of 1024
    // passes the first check but exceeds the 640 padded samples; it would need 513 channels too,
    // so the window is checked before the channels. Strides of 1 leave 4 steps, not 1.
    const std::vector<Case> cases = {
        {"n_fft missing",
         drop("stt.frontend.n_fft"),
         {},
         "silero_vad: required KV \"stt.frontend.n_fft\" missing or wrong type"},
        {"hidden size of another type",
         [](sornak::test::GgufWriter & w) { w.i32("stt.silero_vad.lstm_hidden", 128); },
         {},
         "silero_vad: required KV \"stt.silero_vad.lstm_hidden\" missing or wrong type"},
        {"channels missing",
         drop("stt.silero_vad.encoder_channels"),
         {},
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"four channels",
         i32s("stt.silero_vad.encoder_channels", {129, 128, 64, 64}),
         {},
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"strides of strings",
         [](sornak::test::GgufWriter & w) {
             // Four entries, the right number, so that the element type is the one thing wrong.
             w.strs("stt.silero_vad.encoder_strides", {"1", "2", "2", "1"});
         },
         {},
         "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {"8 kHz", u32("stt.frontend.sample_rate", 8000), {}, bad + "stt.frontend.sample_rate must be 16000"},
        {"odd n_fft", u32("stt.frontend.n_fft", 255), {}, fft},
        {"n_fft too long", u32("stt.frontend.n_fft", 4098), {}, fft},
        {"no hop", u32("stt.frontend.hop_length", 0), {}, fft},
        {"hop past n_fft", u32("stt.frontend.hop_length", 257), {}, fft},
        {"empty frame", u32("stt.vad.frame_samples", 0), {}, frame},
        {"frame past a second", u32("stt.vad.frame_samples", 16001), {}, frame},
        {"context past the frame", u32("stt.silero_vad.context_samples", 513), {}, frame},
        {"reflect pad of a whole window",
         u32("stt.silero_vad.reflect_pad", 576),
         {},
         bad + "reflect_pad must be in [0, context + frame)"},
        {"window shorter than n_fft", u32("stt.frontend.n_fft", 1024), {}, bad + "padded frame shorter than n_fft"},
        {"hidden not a multiple of 8", u32("stt.silero_vad.lstm_hidden", 100), {}, hidden},
        {"hidden too wide", u32("stt.silero_vad.lstm_hidden", 4104), {}, hidden},
        {"hidden of 2^31 reads negative", u32("stt.silero_vad.lstm_hidden", 0x80000000u), {}, hidden},
        {"first channels not the bins",
         i32s("stt.silero_vad.encoder_channels", {128, 128, 64, 64, 128}),
         {},
         bad + "encoder_channels[0] must equal n_fft / 2 + 1"},
        {"no channels", i32s("stt.silero_vad.encoder_channels", {129, 128, 0, 64, 128}), {}, widths},
        {"too many channels", i32s("stt.silero_vad.encoder_channels", {129, 128, 4097, 64, 128}), {}, widths},
        {"no stride", i32s("stt.silero_vad.encoder_strides", {1, 0, 2, 1}), {}, widths},
        {"more than one step left",
         i32s("stt.silero_vad.encoder_strides", {1, 1, 1, 1}),
         {},
         bad + "the encoder must end on a single time step"},
        {"tensor missing",
         {},
         [](SileroTensor & t) { return t.name != "head.bias"; },
         "silero_vad: missing tensor \"head.bias\""},
        {"F16 tensor",
         {},
         [](SileroTensor & t) {
             // The GGUF form takes this tensor as F32 only, unlike the legacy form, whose F16
             // records are widened while loading.
             if (t.name == "lstm.weight_ih") t.type = GGML_TYPE_F16;
             return true;
         },
         "silero_vad: tensor \"lstm.weight_ih\" type mismatch: expected one of {f32}, got f16"},
        {"tensor of another shape",
         {},
         [](SileroTensor & t) {
             // The values are cut to 3 × 128 × 63 along with the shape, so the file is consistent
             // in itself and the fault can be found just by comparing with the channels in the
             // keys.
             if (t.name == "enc.1.conv.weight") {
                 t.ne = {3, 128, 63};
                 t.values.resize(3 * 128 * 63);
             }
             return true;
         },
         "silero_vad: tensor \"enc.1.conv.weight\" shape mismatch: expected ne[2]=64, got 63"},
    };
    const SileroFixture f;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const Loaded l = sornak::test::load_written<Model>(
            [&](sornak::test::GgufWriter & w) {
                // fill comes first: the key edits replace or remove entries that it has written.
                f.fill(w, c.tensors);
                if (c.keys) c.keys(w);
            },
            "vad.gguf");
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(c.message)) << ::testing::PrintToString(l.log);
        EXPECT_EQ(error_lines(l.log), 1) << ::testing::PrintToString(l.log);
    }
}

TEST(SileroVadLoad, RefusesEachBrokenLegacyFile) {
    using Edit = std::function<void(SileroBin &)>;
    // Finds a record by its name in the legacy file and returns a reference, so edits land in b
    // itself. The return type is spelled out because a lambda would otherwise return a copy. The
    // name must be present, as the result is dereferenced unchecked.
    const auto record = [](SileroBin & b, const std::string & legacy) -> sornak::test::SileroBinRecord & {
        return *std::find_if(b.records.begin(), b.records.end(), [&](const auto & r) { return r.name == legacy; });
    };
    const char * head_bias = "_model.decoder.decoder.2.bias";
    const char * conv0 = "_model.encoder.0.reparam_conv.weight";
    struct Case {
        const char * label;
        Edit edit;
    };
    // The fixture's header says 5.1.2, so changing one number gives 6.1.2, a mix of the two
    // accepted versions. A file has 15 records: renaming one to an existing name keeps the count
    // right, so names must be checked as well. Adding a dimension of 1 to the kernel, or to the
    // head bias, leaves the element count unchanged, so the number of dimensions has to be
    // compared too. One byte too many at the end is refused just like two missing ones.
    const std::vector<Case> cases = {
        {"version 5.1.3", [](SileroBin & b) { b.version[2] = 3; }},
        {"version 6.1.2", [](SileroBin & b) { b.version[0] = 6; }},
        {"version 4.1.2", [](SileroBin & b) { b.version[0] = 4; }},
        {"a dimension word changed", [](SileroBin & b) { b.dims[4] = 127; }},
        {"a header cut inside the dimensions", [](SileroBin & b) { b.dims.resize(10), b.records.clear(); }},
        {"a sixteenth record", [&](SileroBin & b) { b.records.push_back(record(b, head_bias)); }},
        {"a record named twice",
         [&](SileroBin & b) { record(b, "_model.decoder.rnn.bias_hh").name = "_model.decoder.rnn.bias_ih"; }},
        {"an unknown record", [&](SileroBin & b) { record(b, head_bias).name = "_model.decoder.decoder.3.bias"; }},
        {"a record missing", [&](SileroBin & b) { b.records.erase(b.records.begin() + 3); }},
        {"trailing bytes", [](SileroBin & b) { b.records.back().payload += std::string(1, '\0'); }},
        {"a partial record at the end",
         [](SileroBin & b) {
             // Leaves a record with an empty name, no dimensions and no data behind the last real
             // one.
             b.records.push_back({"x", 0, {}, {}}), b.records.back().name.clear();
         }},
        {"data past the end",
         [](SileroBin & b) { b.records.back().payload.resize(b.records.back().payload.size() - 2); }},
        {"a dimension too many", [&](SileroBin & b) { record(b, head_bias).dims = {1}; }},
        {"a size changed",
         [&](SileroBin & b) {
             // Dimension and payload shrink together, 511 values of 4 bytes, so the record reads
             // without error and must be refused for its size: the LSTM needs 4 × 128 = 512.
             auto & r = record(b, "_model.decoder.rnn.bias_ih");
             r.dims = {511};
             r.payload.resize(511 * 4);
         }},
        {"four dimensions", [&](SileroBin & b) { record(b, conv0).dims.push_back(1); }},
        {"element type 2", [&](SileroBin & b) { record(b, head_bias).type = 2; }},
        {"a name of 129 bytes", [&](SileroBin & b) { record(b, head_bias).name = std::string(129, 'n'); }},
        {"an infinity in F16 data",
         [&](SileroBin & b) {
             // One infinity among 3 × 129 × 128 = 49536 halves is enough for a refusal. Type 1
             // marks the payload as F16, so this goes through the widening path, while the NaN in
             // the next case goes through the F32 one.
             auto & r = record(b, conv0);
             r.type = 1;
             std::vector<float> v(3 * 129 * 128, 0.25f);
             v[1000] = std::numeric_limits<float>::infinity();
             r.payload = sornak::test::f16_payload(v);
         }},
        {"a NaN in F32 data",
         [&](SileroBin & b) { record(b, head_bias).payload = sornak::test::f32_payload({std::nanf("")}); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        // A new file for each case, because the edits change bin in place and must not add up.
        SileroBin bin = SileroBin::from(SileroFixture{});
        c.edit(bin);
        const Loaded l = harness::load_bin(bin);
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(kLegacyRefusal)) << ::testing::PrintToString(l.log);
        EXPECT_EQ(error_lines(l.log), 1) << ::testing::PrintToString(l.log);
    }
}

TEST(SileroVadLoad, NullPathOrOutputIsABadArgumentAndNullParametersMeanTheDefaults) {
    const sornak::test::TempDir dir;
    const std::string path = dir.file("vad.bin");
    SileroBin::from(SileroFixture{}).write(path);
    // The variable's own address serves as a marker: it is not null and cannot be a model. A null
    // path is refused before the output is touched, so the marker must still be there afterwards.
    sornak_model * model = reinterpret_cast<sornak_model *>(&model);
    EXPECT_EQ(load_legacy_bin(nullptr, nullptr, &model), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(model, reinterpret_cast<sornak_model *>(&model));
    EXPECT_EQ(load_legacy_bin(path.c_str(), nullptr, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(load_legacy_bin(path.c_str(), nullptr, &model), SORNAK_STATUS_OK);
    // Takes ownership, so the model is freed when the test ends, whatever the last check says.
    std::unique_ptr<sornak_model, sornak::test::ModelFree> owned(model);
    EXPECT_EQ(model->backend_name, "CPU");
}

// Every derived tensor against the stored ones: the basis rows moved to their padded places,
// each dense convolution against numpy's convolution of every unit input, the summed biases and
// the host copies.
TEST(SileroVadLoad, DerivedWeightsEqualADirectEvaluationOfTheStoredOnes) {
    // Two sizes, so that a figure of the full network written into the derivation by mistake would
    // show up in the small one.
    for (const SileroFixture & f : {SileroFixture{}, SileroFixture::small()}) {
        SCOPED_TRACE(f.n_fft);
        const Loaded l = harness::load_gguf(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const Model & m = l.m();
        const Hparams & hp = m.hparams;
        const std::vector<SileroTensor> stored = f.tensors();
        const size_t fft = static_cast<size_t>(hp.n_fft), b = static_cast<size_t>(hp.freq_bins),
                     p = static_cast<size_t>(hp.padded_bins);

        const std::vector<float> basis = tensor(stored, "frontend.stft_basis").values;
        const std::vector<float> padded = read_back(m.weights.padded_basis);
        ASSERT_EQ(padded.size(), 2 * p * fft);
        // The padded basis has two halves of p rows, and the stored one two halves of b rows. With
        // 129 and 136, stored row 129, the first of the second half, moves to row 136, and rows
        // 129 to 135 and 265 to 271 are zero. The formula for want undoes just that: it takes the
        // half from row < p and the bin from row % p.
        for (size_t row = 0; row < 2 * p; ++row) {
            const size_t bin = row % p;
            const bool real = row < p;
            for (size_t n = 0; n < fft; ++n) {
                const float want = bin < b ? basis[((real ? 0 : b) + bin) * fft + n] : 0.0f;
                ASSERT_EQ(padded[row * fft + n], want) << "row " << row << " sample " << n;
            }
        }

        // The strides come from the fixture and not from the loaded model, so a wrongly read
        // stride cannot spoil both sides of the comparison.
        std::string script = "hp = {'strides': [" + std::to_string(f.strides[0]);
        for (size_t k = 1; k < f.strides.size(); ++k) script += ", " + std::to_string(f.strides[k]);
        script += "]}\n";
        char line[160];
        for (int k = 0; k < kEncoderLayers; ++k) {
            // One output per layer. The reference needs the padded row count and the number of
            // input steps, because both decide where a weight lands in the dense matrix.
            std::snprintf(line, sizeof line, "outputs['dense%d'] = ref.dense_convolution(inputs, hp, %d, %d, %d)\n", k,
                          k, input_steps(hp, k), input_rows(hp, k));
            script += line;
        }
        const auto ref = sornak::test::run_numpy(script, harness::weight_arrays(f), kRef);
        for (int k = 0; k < kEncoderLayers; ++k) {
            SCOPED_TRACE(k);
            const ggml_tensor * dense = m.weights.dense_conv[k];
            // The convolution over a few steps is held as one matrix: a column per input row and
            // step, a row per output channel and step. In the full network the first layer is 136
            // × 4 = 544 by 128 × 4 = 512, and the second has 64 × 2 = 128 rows.
            EXPECT_EQ(dense->ne[0], int64_t{input_rows(hp, k)} * input_steps(hp, k));
            EXPECT_EQ(dense->ne[1], int64_t{hp.encoder_channels[k + 1]} * hp.time_steps[k]);
            // A tolerance of 0: the weights are only moved into place, so nothing may be rounded.
            sornak::test::expect_close(read_back(dense), ref.at("dense" + std::to_string(k)).data, 0.0f);
            const std::vector<float> bias = tensor(stored, kConvBiasNames[k]).values;
            const std::vector<float> dense_bias = read_back(m.weights.dense_bias[k]);
            ASSERT_EQ(dense_bias.size(), bias.size() * static_cast<size_t>(hp.time_steps[k]));
            // A channel's bias is repeated for every output step, with the channels running
            // fastest. In the first layer 128 values become 512, and entry 130 is again the bias
            // of channel 2.
            for (size_t i = 0; i < dense_bias.size(); ++i) EXPECT_EQ(dense_bias[i], bias[i % bias.size()]) << i;
        }
        if (f.n_fft == 256) {
            // The legacy network's first matrix: 136 · 4 columns, 128 · 4 rows, no weight on a padded bin.
            const ggml_tensor * dense = m.weights.dense_conv[0];
            ASSERT_EQ(dense->ne[0], 136 * 4);
            ASSERT_EQ(dense->ne[1], 128 * 4);
            const std::vector<float> v = read_back(dense);
            // A column is t × 136 + bin, so each of the 4 steps has seven padded columns, 129 to
            // 135. They must be zero, or whatever stands in the padding would reach the output.
            for (size_t row = 0; row < 512; ++row)
                for (size_t t = 0; t < 4; ++t)
                    for (size_t bin = 129; bin < 136; ++bin) ASSERT_EQ(v[row * 544 + t * 136 + bin], 0.0f);
        }

        const std::vector<float> bias_ih = tensor(stored, "lstm.bias_ih").values,
                                 bias_hh = tensor(stored, "lstm.bias_hh").values;
        const std::vector<float> lstm_bias = read_back(m.weights.lstm_bias);
        ASSERT_EQ(lstm_bias.size(), bias_ih.size());
        // The two stored biases are added once at load time, since they enter the gates as a sum;
        // a single float addition on each side makes exact equality possible.
        for (size_t i = 0; i < lstm_bias.size(); ++i) EXPECT_EQ(lstm_bias[i], bias_ih[i] + bias_hh[i]) << i;
        const std::vector<float> w_hh = tensor(stored, "lstm.weight_hh").values;
        const size_t h = static_cast<size_t>(hp.lstm_hidden);
        ASSERT_EQ(m.w_hh_t.size(), 4 * h * h);
        // The host copy is the transpose: 4h rows of h become h rows of 4h, so all gate weights
        // for one hidden value lie next to each other. With h = 128, gate row 1 and hidden value 2
        // move from index 1 × 128 + 2 = 130 to 2 × 512 + 1 = 1025.
        for (size_t g = 0; g < 4 * h; ++g)
            for (size_t d = 0; d < h; ++d) ASSERT_EQ(m.w_hh_t[d * 4 * h + g], w_hh[g * h + d]) << g << " " << d;
        EXPECT_EQ(m.head_weight, tensor(stored, "head.weight").values);
        // The head has a single output, so its bias is held as one float and not as a vector.
        EXPECT_EQ(m.head_bias, tensor(stored, "head.bias").values[0]);
    }
}

}  // namespace
}  // namespace sornak::silero_vad
