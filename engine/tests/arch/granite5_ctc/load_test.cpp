// Loading granite_speech5_ctc files through the public load call: hyper-parameters, capabilities,
// the sorted and range-checked list of halving blocks, the folded batch norms against numpy,
// session set-up, and the refusals: the nine checks in their order, then the mended one of a
// block longer than the relative-position table reaches.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "arch/granite5_ctc/model.h"
#include "model/arch_descriptors.h"
#include "support/gguf_edits.h"
#include "support/granite5_ctc_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/medasr_fixture.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"

namespace sornak::granite5_ctc {
namespace {

using test::GgufWriter;
using test::Granite5CtcFixture;
using namespace test::edits;

using Loaded = test::LoadedModel<Granite5CtcModel>;

// Writes small model files from a fixture, loads them, and checks either the resulting model or
// the refusal. A case can change a file in two ways: by altering the fixture's fields beforehand,
// or by passing edits that act on the keys or tensors as the file is written, which can produce
// files the fixture alone would not. Successful loads are checked through the typed model, failed
// ones through the status, a null model and the captured log. The last test goes on to open
// sessions on loaded models.
Loaded load(const Granite5CtcFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<Granite5CtcModel>(f, "granite5_ctc.gguf", keys, tensors);
}

// Used for the folded batch-norm vectors. It sizes the copy for 32-bit floats, so a tensor of
// another type needs converting first.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(Granite5CtcLoad, DefaultFileLoadsWithItsHparamsCapabilitiesAndFrontEnd) {
    const Granite5CtcFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const Granite5CtcModel & m = l.m();
    EXPECT_EQ(m.variant, "granite-speech-5.0-470m-turboctc");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x8);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    const Granite5CtcHparams & hp = m.hparams;
    EXPECT_EQ(hp.n_layers, 3);
    // The width of one encoder row: 4 mel bands x 2 for the deltas x 2 stacked frames.
    EXPECT_EQ(hp.input_dim, 16);
    EXPECT_EQ(hp.output_dim, 8);
    EXPECT_EQ(hp.subsample_layers, std::vector<int32_t>{1});
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.mel_norm, "htk");
    EXPECT_TRUE(hp.deltas);
    EXPECT_EQ(hp.frontend_type, "logmel");
    EXPECT_FLOAT_EQ(hp.logmel_floor_db, -80.0f);
    // The front end is an optional, so this has to stop the test before the lines below
    // dereference it.
    ASSERT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.frontend->config().window, "hann_periodic");
    EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
    EXPECT_FLOAT_EQ(m.frontend->config().f_max, 8000.0f);
    // The filter bank and, below, the window must equal the file's tensors value for value: the
    // front end takes both tables from the file instead of computing its own.
    EXPECT_EQ(m.frontend->config().mel_filterbank, f.values("frontend.mel_filterbank"));
    EXPECT_EQ(m.frontend->config().window_values, f.values("frontend.window"));
    EXPECT_EQ(m.weights.blocks.size(), 3u);
    EXPECT_EQ(m.batch_norms.scale.size(), 3u);

    sornak_capabilities caps;
    // The struct is initialised before the query fills it, as the session parameters are in the
    // last test.
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.max_audio_ms, 0);
}

// Folding turns (x - mu) / sqrt(var + eps) * g + beta into x * scale + shift, so the graph needs
// one multiply and one add. Leaving the tiny eps aside, g = 2, beta = 1, mu = 3 and var = 4 give
// scale 1 and shift -2; for x = 5 both forms give 3.
TEST(Granite5CtcLoad, BatchNormsFoldIntoScaleAndShiftAsTheFormulaSays) {
    const Granite5CtcFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::map<std::string, test::Array> in = test::fixture_arrays(f, "enc.blocks.");
    // The reference widens the stored vectors to double before dividing, so the small tolerances
    // below measure the loader's rounding and not numpy's.
    const auto want = test::run_numpy(
        "for b in range(3):\n"
        "    p = 'enc.blocks.%d.conv.bn.' % b\n"
        "    g, beta = inputs[p + 'weight'].astype(float), inputs[p + 'bias'].astype(float)\n"
        "    mu, var = inputs[p + 'running_mean'].astype(float), inputs[p + 'running_var'].astype(float)\n"
        "    scale = g / np.sqrt(var + 1e-5)\n"
        "    outputs['scale%d' % b] = scale\n"
        "    outputs['shift%d' % b] = beta - mu * scale\n",
        in);
    for (size_t b = 0; b < 3; ++b) {
        const auto & blk = l.m().weights.blocks[b];
        ASSERT_NE(blk.bn_scale, nullptr);
        // This compares addresses, not values: the block refers to the very tensor held in
        // batch_norms, so replacing one without the other would leave the block on an old tensor.
        EXPECT_EQ(blk.bn_scale, l.m().batch_norms.scale[b]);
        test::expect_close(read_back(blk.bn_scale), want.at("scale" + std::to_string(b)).data, 1e-6f, 1e-6f);
        test::expect_close(read_back(blk.bn_shift), want.at("shift" + std::to_string(b)).data, 1e-6f, 1e-6f);
        EXPECT_NE(blk.bn.running_var, nullptr);  // the raw statistics stay bound
    }
}

struct LoadsCase {
    // Applied to a fresh default fixture before the file is written.
    const char * what;
    std::function<void(Granite5CtcFixture &)> change;
    // Runs only once the load has succeeded, so it may use the model freely.
    std::function<void(const Granite5CtcModel &)> check;
};

TEST(Granite5CtcLoad, FilesWithinTheLimitsLoad) {
    // Several cases sit on the edge of what the later tests refuse. Self-conditioning after layer
    // 3 of 3 is the highest value allowed, and a table reach of 3 is just enough for blocks of 4
    // frames, whose furthest pair is 3 apart.
    const LoadsCase cases[] = {
        {"no halving blocks", [](Granite5CtcFixture & f) { f.subsample_layers.clear(); },
         [](const Granite5CtcModel & m) { EXPECT_TRUE(m.hparams.subsample_layers.empty()); }},
        {"halving blocks listed out of order are held sorted",
         [](Granite5CtcFixture & f) {
             // Six blocks make 5 a valid index; with the default three it would be refused as out
             // of range.
             f.n_layers = 6;
             f.self_cond_layer = 3;
             f.subsample_layers = {5, 2};
         },
         [](const Granite5CtcModel & m) {
             // Sorted order matters to code that walks the blocks and takes the halving ones in
             // turn; the file's order carries no meaning.
             EXPECT_EQ(m.hparams.subsample_layers, (std::vector<int32_t>{2, 5}));
         }},
        {"no deltas with a width of two frames of bands", [](Granite5CtcFixture & f) { f.deltas = false; },
         [](const Granite5CtcModel & m) { EXPECT_FALSE(m.hparams.deltas); }},
        {"self-conditioning after the last block", [](Granite5CtcFixture & f) { f.self_cond_layer = 3; },
         [](const Granite5CtcModel & m) { EXPECT_EQ(m.hparams.self_cond_layer, 3); }},
        {"self-conditioning off", [](Granite5CtcFixture & f) { f.self_cond_layer = 0; },
         [](const Granite5CtcModel & m) { EXPECT_EQ(m.hparams.self_cond_layer, 0); }},
        {"a block exactly as long as the table reaches", [](Granite5CtcFixture & f) { f.max_pos_emb = 3; },
         [](const Granite5CtcModel & m) { EXPECT_EQ(m.hparams.max_pos_emb, 3); }},
        {"the file's variant", [](Granite5CtcFixture & f) { f.variant = "tiny-ctc"; },
         [](const Granite5CtcModel & m) { EXPECT_EQ(m.variant, "tiny-ctc"); }},
    };
    for (const LoadsCase & c : cases) {
        SCOPED_TRACE(c.what);
        Granite5CtcFixture f;
        c.change(f);
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        c.check(l.m());
    }
    // An empty variant in the file counts as none.
    const Loaded l = load(Granite5CtcFixture{}, set_str("stt.variant", ""));
    // The model must come back with the architecture's default name, not with an empty one.
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().variant, "granite-speech-5.0-470m-turboctc");
}

// The checks after the keys are read, each breaking one value; a file that breaks check k and every
// later one is refused with check k's message.
struct Check {
    // Edits the keys as the file is written, leaving the other values as the fixture set them.
    KeyEdit breaks;
    const char * message;
};

TEST(Granite5CtcLoad, ChecksRunInTheirOrderAndTheFirstFailingOneIsReported) {
    const std::string e = "stt.granite5_ctc.encoder.";
    // The order of this array is itself what is tested: it must match the order of the loader's
    // checks, so a new check belongs at its true position, not simply at the end. Each entry has
    // to break its own check without disturbing an earlier one, or the wrong message would be
    // logged.
    const Check checks[] = {
        {set_str("stt.frontend.normalize", "per_feature"),
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {set_str("stt.frontend.window", "hann"),
         "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {set_str("stt.frontend.mel_norm", "slaney"),
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {set_u32("stt.frontend.stack_factor", 3), "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {set_u32("stt.frontend.delta_win_length", 5), "granite5_ctc: unsupported frontend delta_win_length 5 (only 3;"},
        {set_u32("stt.granite5_ctc.encoder.input_dim", 99),
         "granite5_ctc: frontend produces 16 features (4 mel x 2 delta x 2 stack) but encoder.input_dim is 99"},
        {set_u32("stt.granite5_ctc.encoder.conv_kernel_size", 4),
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {set_u32("stt.granite5_ctc.encoder.context_size", 0), "granite5_ctc: context_size must be positive, got 0"},
        {set_u32("stt.granite5_ctc.encoder.self_cond_layer", 4), "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
        {set_u32("stt.granite5_ctc.encoder.max_pos_emb", 2),
         "granite5_ctc: context_size 4 needs max_pos_emb >= 3, got 2"},
    };
    // File k carries faults k to the last. The first file has all ten and must report the
    // normalize fault; the last has only the short position table. As every earlier fault is
    // paired with every later one in some file, swapping two checks in the loader makes at least
    // one of these files log the wrong message.
    for (size_t k = 0; k < std::size(checks); ++k) {
        SCOPED_TRACE(checks[k].message);
        const Loaded l = load(Granite5CtcFixture{}, [&](GgufWriter & w) {
            for (size_t j = k; j < std::size(checks); ++j) checks[j].breaks(w);
        });
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // The expected text may be part of a logged line: the delta_win_length entry stops in the
        // middle of its sentence.
        EXPECT_TRUE(l.logged(checks[k].message));
        EXPECT_EQ(l.model, nullptr);
    }
}

struct RefusalCase {
    const char * what;
    // Called for every case, unlike the two edits below, which may be left empty.
    std::function<void(Granite5CtcFixture &)> change;
    KeyEdit keys;
    TensorEdit tensors;
    const char * message;  // null: no message of this architecture needed
};

TEST(Granite5CtcLoad, BrokenKeysListsAndTensorsAreRefused) {
    // A do-nothing change for cases that only edit keys or tensors. An empty std::function here
    // would throw when the loop calls it.
    const auto none = [](Granite5CtcFixture &) {};
    const RefusalCase cases[] = {
        {"a halving block past the last block",
         [](Granite5CtcFixture & f) {
             // Block indices count from 0, so with three blocks the range is [0, 3) and 3 is
             // already too far. The self-conditioning layer counts from 1 with 0 as off, which is
             // why its range, [0, 3], includes 3.
             f.subsample_layers = {0, 3};
         },
         {},
         {},
         "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
        {"a negative halving block",
         [](Granite5CtcFixture & f) {
             // The bad entry comes second, after a valid one, so checking only the first entry of
             // the list would miss it. The message must show -1, so the value has to be kept
             // signed.
             f.subsample_layers = {2, -1};
         },
         {},
         {},
         "granite5_ctc: subsample_layers entry -1 out of range [0, 3)"},
        {"halving blocks of another type",
         none,
         [](GgufWriter & w) { w.strs("stt.granite5_ctc.encoder.subsample_layers", {"1"}); },
         {},
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"no deltas but a width made for them",
         [](Granite5CtcFixture & f) {
             // Without deltas a row is 4 x 1 x 2 = 8 values. Setting the width to 16 by hand keeps
             // the two in conflict; the accepted case above turns the deltas off and leaves the
             // width alone.
             f.deltas = false;
             f.input_dim = 16;
         },
         {},
         {},
         "granite5_ctc: frontend produces 8 features (4 mel x 1 delta x 2 stack) but encoder.input_dim is 16"},
        {"self-conditioning after a block that does not exist",
         [](Granite5CtcFixture & f) { f.self_cond_layer = 4; },
         {},
         {},
         "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
        {"a missing required key",
         none,
         drop_key("stt.granite5_ctc.blank_id"),
         {},
         "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
        {"a required key of another type",
         none,
         set_str("stt.frontend.dither", "0"),
         {},
         "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"no window table", none, {}, drop_tensor("frontend.window"), nullptr},
        {"no filter bank", none, {}, drop_tensor("frontend.mel_filterbank"), nullptr},
        {"a block tensor missing", none, {}, drop_tensor("enc.blocks.2.norm_out.bias"), "enc.blocks.2.norm_out.bias"},
        {"a pointwise matrix of another shape",
         none,
         {},
         reshape("enc.blocks.0.conv.pointwise1.weight", {1, 16, 64}),
         "enc.blocks.0.conv.pointwise1.weight"},
        {"a statistics vector in half precision",
         none,
         {},
         retype("enc.blocks.1.conv.bn.running_var", GGML_TYPE_F16),
         "enc.blocks.1.conv.bn.running_var"},
    };
    for (const RefusalCase & c : cases) {
        SCOPED_TRACE(c.what);
        Granite5CtcFixture f;
        c.change(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // Bad settings, missing keys, and missing, misshapen or mistyped tensors share this one
        // status, so only the log tells them apart.
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        // For tensor faults the expected text is just the tensor's name, enough to show that the
        // right one was blamed. The two front-end tables have no expected text, and only their
        // status and null model are checked.
        if (c.message) {
            EXPECT_TRUE(l.logged(c.message));
        }
    }
}

TEST(Granite5CtcLoad, SessionsOpenOnlyForThisArchitecture) {
    const Loaded l = load(Granite5CtcFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    sornak_session_params params;
    sornak_session_params_init(&params);
    // Set after the initialiser, which would otherwise overwrite it; the session must report this
    // same number.
    params.n_threads = 3;
    sornak_session * raw = nullptr;
    ASSERT_EQ(arch_ops.init_context(l.model.get(), &params, &raw), SORNAK_STATUS_OK);
    // Takes ownership of the raw pointer. The session keeps a pointer to the model, and being
    // declared after l it is destroyed first, so that pointer stays valid for the session's whole
    // life.
    const std::unique_ptr<sornak_session, test::SessionFree> session(raw);
    EXPECT_EQ(session->n_threads, 3);
    EXPECT_EQ(session->model, l.model.get());

    // A sound model of another architecture, so the refusal below can only come from the mismatch
    // and not from a failed load.
    const auto other =
        test::load_written<sornak_model>([](GgufWriter & w) { test::MedAsrFixture{}.fill(w); }, "medasr.gguf");
    ASSERT_EQ(other.status, SORNAK_STATUS_OK);
    sornak_session * none = nullptr;
    // The same parameters succeeded above. On refusal the output pointer must stay null, so a
    // caller has nothing to free.
    EXPECT_EQ(arch_ops.init_context(other.model.get(), &params, &none), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace sornak::granite5_ctc
