// Loading medasr model files through the public load call: capabilities, the frame arithmetic,
// the folded batch norms against numpy, the front end's transposed filterbank, one refusal per
// broken key or tensor, loads on two threads at once, and session set-up.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arch/medasr/model.h"
#include "model/arch_descriptors.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/medasr_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::medasr {
namespace {

using test::MedAsrFixture;
using test::MedAsrTensor;
using namespace test::edits;

using Loaded = test::LoadedModel<MedAsrModel>;
using TensorChange = MedAsrFixture::TensorEdit;

// Writes a fixture to a model file, with optional edits, and loads it, so that a test states only
// how its file differs from the default. Tensor edits apply while the fixture is written and key
// edits run after it, so they can replace or remove keys that the fixture has set. Most tests then
// inspect the loaded model or the refusal with its log. The threaded test writes its files itself
// and calls the public load function directly, because it needs several loads running at once.
Loaded load(const MedAsrFixture & f, const KeyEdit & keys = {}, const TensorChange & tensors = {}) {
    return test::load_written<MedAsrModel>(
        [&](test::GgufWriter & w) {
            f.fill(w, tensors);
            // An empty std::function converts to false, and calling one would throw, so the
            // default argument has to be tested first.
            if (keys) keys(w);
        },
        "medasr.gguf");
}

TEST(MedAsrLoad, DefaultFileLoadsWithCapabilitiesAndASession) {
    struct Case {
        std::string variant;
        const char * expected;
    };
    // Without a variant in the fixture the model reports the architecture's name; a given variant
    // is taken as it stands.
    for (const Case & c : {Case{"", "medasr"}, Case{"medasr-clinic", "medasr-clinic"}}) {
        SCOPED_TRACE(c.expected);
        MedAsrFixture f;
        f.variant = c.variant;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
        const MedAsrModel & m = l.m();
        EXPECT_EQ(m.variant, c.expected);
        EXPECT_EQ(m.features, 0x8);
        EXPECT_EQ(m.descriptor, &arch_ops);
        EXPECT_EQ(m.primary_backend, m.backends.primary);
        EXPECT_EQ(m.backend_name, ggml_backend_name(m.backends.primary));
        EXPECT_EQ(m.weights.layers.size(), 2u);
        ASSERT_TRUE(m.frontend.has_value());

        sornak_capabilities caps;
        sornak_capabilities_init(&caps);
        ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_TOKEN);
        EXPECT_FALSE(caps.translate);
        EXPECT_FALSE(caps.lang_detect);
        EXPECT_FALSE(caps.streaming);
        EXPECT_FALSE(caps.realtime);
        EXPECT_EQ(caps.max_audio_ms, 40000);  // 1,000 frames of 160 × 4 samples at 16 kHz
        EXPECT_EQ(caps.n_languages, 0);

        sornak_session * session = nullptr;
        ASSERT_EQ(sornak_session_init(l.model.get(), nullptr, &session), SORNAK_STATUS_OK);
        // The session is declared after the loaded model, so it is freed first at the end of the
        // iteration, while its model still exists.
        const std::unique_ptr<sornak_session, test::SessionFree> owned(session);
        EXPECT_NE(dynamic_cast<MedAsrSession *>(session), nullptr);
    }
}

TEST(MedAsrLoad, CapabilityKeysOverrideTheFixedValues) {
    const Loaded l = load(MedAsrFixture{}, [](test::GgufWriter & w) {
        // The default file reports no streaming and no languages, so both values can only come
        // from these keys.
        w.boolean("stt.capability.streaming", true).strs("general.languages", {"en", "de"});
    });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_TRUE(l.m().caps.streaming);
    EXPECT_EQ(l.m().caps.n_languages, 2);
}

TEST(MedAsrLoad, SessionsOpenOnlyOnMedAsrModels) {
    // A plain base-class model stands for a model of another architecture. The call must refuse it
    // and leave the session pointer null.
    sornak_model other;
    sornak_session * session = nullptr;
    EXPECT_EQ(arch_ops.init_context(&other, nullptr, &session), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

TEST(MedAsrLoad, FrameArithmetic) {
    struct Case {
        int hop, rate, stride, layers, max_pos;
        int64_t frame_ms, max_ms;
    };
    // A frame lasts hop * stride^layers * 1000 / rate milliseconds: 160 * 4 * 1000 / 16000 = 40,
    // and three layers double it to 80. A stride or layer count of 0 gives the same factor 4 as
    // the usual 2 and 2. A hop or rate of 0 gives 0 instead of a division by zero. The longest
    // audio is that time multiplied by max_pos, as in 25 * 3 = 75. All the rows divide evenly, so
    // they do not settle how a fraction is rounded.
    for (const Case c :
         {Case{160, 16000, 2, 2, 1000, 40, 40000}, Case{320, 16000, 2, 2, 10, 80, 800},
          Case{160, 8000, 2, 2, 1, 80, 80}, Case{160, 16000, 2, 3, 1, 80, 80}, Case{160, 16000, 0, 2, 5, 40, 200},
          Case{160, 16000, 2, 0, 5, 40, 200}, Case{0, 16000, 2, 2, 5, 0, 0}, Case{160, 0, 2, 2, 5, 0, 0},
          Case{160, 16000, 2, 2, 0, 40, 0}, Case{100, 16000, 2, 2, 3, 25, 75}}) {
        SCOPED_TRACE(testing::Message() << c.hop << " " << c.rate << " " << c.stride << " " << c.layers);
        MedAsrHparams hp;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        hp.sub_stride = c.stride;
        hp.sub_n_layers = c.layers;
        hp.max_pos_emb = c.max_pos;
        EXPECT_EQ(ms_per_encoder_frame(hp), c.frame_ms);
        EXPECT_EQ(max_audio_ms(hp), c.max_ms);
    }
}

TEST(MedAsrLoad, EncoderFrameCount) {
    struct Case {
        int kernel, mel_frames, encoder_frames;
    };
    // Each of the two layers turns T frames into (T - K) / 2 + 1, rounded down, or 0 when T is
    // below K. With kernel 3, 11 frames give 5 and then 2, 7 give 3 and then 1, and 6 give 2 and
    // then 0. Zero and negative lengths give 0.
    for (const Case c :
         {Case{3, 11, 2}, Case{3, 6, 0}, Case{3, 7, 1}, Case{3, 8, 1}, Case{3, 9, 1}, Case{3, 2, 0}, Case{3, 0, 0},
          Case{3, -4, 0}, Case{3, 1000, 249}, Case{5, 13, 1}, Case{5, 12, 0}, Case{1, 5, 2}}) {
        SCOPED_TRACE(testing::Message() << "K " << c.kernel << ", T " << c.mel_frames);
        // Only the kernel is set, so the expected counts also rely on the default stride and layer
        // count of the hparams.
        MedAsrHparams hp;
        hp.sub_kernel = c.kernel;
        EXPECT_EQ(encoder_frame_count(hp, c.mel_frames), c.encoder_frames);
    }
}

TEST(MedAsrLoad, BatchNormsAreFoldedOnTheHost) {
    // Three layers, each compared with its own reference, reveal a fold stored under the wrong
    // layer.
    MedAsrFixture f;
    f.n_layers = 3;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const MedAsrWeights & w = l.m().weights;
    ASSERT_EQ(w.fused_scale.size(), 3u);
    ASSERT_EQ(w.fused_shift.size(), 3u);
    // The script receives the four batch-norm tensors of each block under their names in the file
    // and folds them independently of the loader.
    const auto ref = test::run_numpy(
        "for l in range(3):\n"
        "    p = 'enc.blocks.%d.conv_bn.' % l\n"
        "    s, b = ref.fold_batch_norm(inputs[p + 'weight'], inputs[p + 'bias'], inputs[p + 'running_mean'],\n"
        "                               inputs[p + 'running_var'])\n"
        "    outputs['scale%d' % l] = s\n"
        "    outputs['shift%d' % l] = b\n",
        test::fixture_arrays(f, "enc.blocks."), SORNAK_TEST_PYTHON_DIR "/medasr_ref.py");
    // Here `l` is the layer index and hides the loaded model, which is reached through `w`.
    for (size_t l = 0; l < 3; ++l) {
        SCOPED_TRACE(l);
        test::expect_close(w.fused_scale[l], ref.at("scale" + std::to_string(l)).data, 1e-6f, 1e-6f, "scale");
        test::expect_close(w.fused_shift[l], ref.at("shift" + std::to_string(l)).data, 1e-6f, 1e-6f, "shift");
    }
}

TEST(MedAsrLoad, FrontEndTakesTheFilesWindowAndTransposedFilterbank) {
    MedAsrFixture f;
    // An FFT of 32 gives 32 / 2 + 1 = 17 bins. Bins and bands differ in number, so a filterbank
    // left untransposed cannot match by accident, and the window of 24 is shorter than the FFT, so
    // its padding is tested too.
    f.n_mels = 6;
    f.n_fft = 32;
    f.win_length = 24;
    f.hop_length = 16;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    const MelFrontend & fe = *l.m().frontend;
    const std::vector<float> file = f.values("frontend.mel_filterbank");  // 17 rows of 6 bands
    const int bins = 17, bands = 6;
    ASSERT_EQ(fe.n_bins(), bins);
    ASSERT_EQ(fe.filterbank().size(), static_cast<size_t>(bins * bands));
    // The file stores one row per bin and the front end one row per band. Band 2 at bin 3 is
    // element 2 * 17 + 3 = 37 in the front end and 3 * 6 + 2 = 20 in the file.
    for (int b = 0; b < bands; ++b)
        for (int k = 0; k < bins; ++k)
            ASSERT_EQ(fe.filterbank()[static_cast<size_t>(b * bins + k)], file[static_cast<size_t>(k * bands + b)])
                << "band " << b << ", bin " << k;
    const std::vector<float> window = f.values("frontend.window");
    ASSERT_EQ(fe.window().size(), 32u);
    // The window is filled up with zeros at its end and not centred: entries 0 to 23 come from the
    // file, and 24 to 31 are zero.
    for (size_t i = 0; i < fe.window().size(); ++i)
        EXPECT_EQ(static_cast<float>(fe.window()[i]), i < window.size() ? window[i] : 0.0f) << i;
    const MelConfig & c = fe.config();
    // The front end must neither pad, normalise nor pre-emphasise; the log floor is the file's own
    // clamp value.
    EXPECT_EQ(c.pad_mode, "none");
    EXPECT_EQ(c.normalize, "none");
    EXPECT_EQ(c.pre_emphasis, 0.0f);
    EXPECT_EQ(c.log_floor, f.log_clamp_min);
}

TEST(MedAsrLoad, RefusesBrokenFiles) {
    // The three edits break a file at different levels. `fixture` changes the description from
    // which keys and tensors are written, `keys` changes metadata alone and so can make it
    // disagree with the tensors, and `tensors` drops or retypes single tensors.
    struct Case {
        const char * what;
        std::function<void(MedAsrFixture &)> fixture;
        KeyEdit keys;
        TensorChange tensors;
        sornak_status status;
        const char * message;  // null: no message expected
    };
    // Returning false leaves the named tensor out of the file. The lambda captures only the
    // pointer, which is enough because the names passed in are string literals.
    const auto drop = [](const char * name) { return TensorChange([=](MedAsrTensor & t) { return t.name != name; }); };
    const auto retyped = [](const char * name, ggml_type type) {
        return TensorChange([=](MedAsrTensor & t) {
            if (t.name == name) t.type = type;
            return true;
        });
    };
    // The expected messages also fix the order of the checks. The first case raises the width to
    // 512 in the keys while the tensors keep their width of 16, so the head check (512 % 6 = 2)
    // must come before any complaint about tensor shapes. With no heads, the same check must
    // refuse before it takes a remainder by zero. The file with 3 layers in its key holds blocks 0
    // and 1, so the first tensor missed belongs to block 2.
    const std::vector<Case> cases = {
        {"hidden 512 over 6 heads",
         {},
         [](test::GgufWriter & w) { w.u32("stt.medasr.encoder.hidden", 512).u32("stt.medasr.encoder.n_heads", 6); },
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
        {"no head",
         [](MedAsrFixture & f) { f.n_heads = 0; },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
        {"three subsampling layers",
         [](MedAsrFixture & f) { f.sub_n_layers = 3; },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
        {"stride 3",
         [](MedAsrFixture & f) { f.sub_stride = 3; },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: unsupported subsampling shape (n_layers=2, stride=3)"},
        {"another rotary kind",
         [](MedAsrFixture & f) { f.rope_type = "yarn"; },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 medasr: unsupported rope_type=yarn (expected default)"},
        {"a dense input wider than the front end's bands",
         [](MedAsrFixture & f) { f.num_mel_bins = 20; },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 medasr: encoder num_mel_bins (20) != frontend num_mels (16)"},
        {"no layer", [](MedAsrFixture & f) { f.n_layers = 0; }, {}, {}, SORNAK_STATUS_INVALID_ARGUMENT, nullptr},
        {"a missing key",
         {},
         drop_key("stt.medasr.encoder.rope_theta"),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 medasr: required KV \"stt.medasr.encoder.rope_theta\" missing or wrong type"},
        {"a key of another type",
         {},
         set_i32("stt.frontend.hop_length", 160),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {"an unused key missing",
         {},
         drop_key("stt.frontend.mel_norm"),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
        {"a missing statistic",
         {},
         {},
         drop("enc.blocks.1.conv_bn.running_var"),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "3 medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
        {"an F16 statistic",
         {},
         {},
         retyped("enc.blocks.0.conv_bn.weight", GGML_TYPE_F16),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: tensor \"enc.blocks.0.conv_bn.weight\" type mismatch"},
        {"a BF16 convolution",
         {},
         {},
         retyped("ctc.proj.weight", GGML_TYPE_BF16),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: tensor \"ctc.proj.weight\" type mismatch"},
        {"no window",
         {},
         {},
         drop("frontend.window"),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: missing tensor \"frontend.window\""},
        {"more layers than the file holds",
         {},
         set_u32("stt.medasr.encoder.n_layers", 3),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: missing tensor \"enc.blocks.2.norm_ff1.weight\""},
        {"a window longer than the FFT",
         [](MedAsrFixture & f) { f.win_length = 600; },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "medasr: frontend win_length (600) > n_fft (512)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        MedAsrFixture f;
        // An empty entry in the table means no edit of that kind.
        if (c.fixture) c.fixture(f);
        const Loaded l = load(f, c.keys, c.tensors);
        EXPECT_EQ(l.status, c.status);
        // A refused load must not hand back a model, whichever step failed.
        EXPECT_EQ(l.model, nullptr);
        if (c.message) {
            EXPECT_TRUE(l.logged(c.message)) << (l.log.empty() ? "(no log)" : l.log.back());
        }
    }
}

TEST(MedAsrLoad, HeadsThatDivideTheWidthLoad) {
    MedAsrFixture f;
    f.n_heads = 8;  // heads of width 2
    EXPECT_EQ(load(f).status, SORNAK_STATUS_OK);
}

// Each load keeps its batch-norm statistics to itself: two loads of differently deep models at
// the same time both fold their own layers.
TEST(MedAsrLoad, LoadsOnTwoThreadsAtOnce) {
    const test::TempDir dir;
    // The depths differ so that mixing shows: statistics shared between the loads would give a
    // count other than 1 for the first file or 4 for the second.
    const int depths[2] = {1, 4};
    std::string paths[2];
    for (int i = 0; i < 2; ++i) {
        MedAsrFixture f;
        f.n_layers = depths[i];
        f.seed = static_cast<uint64_t>(10 + i);
        paths[i] = dir.file("medasr" + std::to_string(i) + ".gguf");
        f.write(paths[i]);
    }
    constexpr int kRounds = 4;
    // Each thread writes only the row of its own index, so the arrays need no lock. The main
    // thread reads them after both joins.
    sornak_status status[2][kRounds] = {};
    size_t folded[2][kRounds] = {};
    // The lambda captures by reference, which holds because both threads are joined before the
    // paths and result arrays go out of scope.
    const auto loads = [&](int i) {
        sornak_model_load_params params;
        sornak_model_load_params_init(&params);
        params.backend_request = SORNAK_BACKEND_CPU;
        for (int r = 0; r < kRounds; ++r) {
            sornak_model * model = nullptr;
            status[i][r] = sornak_model_load_file(paths[i].c_str(), &params, &model);
            // Each round frees its model before the next one starts, so loading in one thread can
            // also overlap with freeing in the other. After a failed load the pointer is null and
            // nothing is freed.
            const std::unique_ptr<sornak_model, test::ModelFree> owned(model);
            // A failed load, or a model of another type, leaves the count at 0, which the check
            // below rejects because both depths are above zero.
            if (const auto * m = dynamic_cast<const MedAsrModel *>(model)) folded[i][r] = m->weights.fused_scale.size();
        }
    };
    // Nothing forces two loads to coincide; the four rounds per thread make an overlap more
    // likely.
    std::thread a(loads, 0), b(loads, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i)
        for (int r = 0; r < kRounds; ++r) {
            EXPECT_EQ(status[i][r], SORNAK_STATUS_OK) << i << " " << r;
            EXPECT_EQ(folded[i][r], static_cast<size_t>(depths[i])) << i << " " << r;
        }
}

}  // namespace
}  // namespace sornak::medasr
