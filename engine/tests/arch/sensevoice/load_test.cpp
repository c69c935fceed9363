// Loading sensevoice model files through the public load call: variant, capabilities and
// hyper-parameters, the front end with the file's CMVN statistics, an empty second stack, session
// set-up, and one refusal per broken key, value or tensor (the mended one among them: a prefix row
// outside the prefix table).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/sensevoice/model.h"
#include "model/arch_descriptors.h"
#include "support/built_graph.h"
#include "support/gguf_edits.h"
#include "support/loaded_model.h"
#include "support/sensevoice_fixture.h"

namespace sornak::sensevoice {
namespace {

using test::GgufWriter;
using test::SenseVoiceFixture;
using namespace test::edits;
using Loaded = test::LoadedModel<SenseVoiceModel>;

// The edits default to empty, and an empty KeyEdit or TensorEdit leaves the file just as the
// fixture writes it; the tables below rely on that when they put {} in a column. The result keeps
// status, model and captured log together, so a refused load can still be examined.
Loaded load(const SenseVoiceFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<SenseVoiceModel>(f, "sensevoice.gguf", keys, tensors);
}

TEST(SenseVoiceLoad, DefaultFileLoadsWithItsCapabilitiesAndFrontEnd) {
    const SenseVoiceFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const SenseVoiceModel & m = l.m();
    // Compared by address: a model belongs to an architecture by pointing at its table of
    // functions, not by a name.
    EXPECT_EQ(m.descriptor, &arch_ops);
    EXPECT_EQ(m.variant, "sensevoice-small");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x8 | SORNAK_FEATURE_ITN);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.max_audio_ms, 30000);
    EXPECT_EQ(m.caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_FALSE(m.caps.realtime);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    const SenseVoiceHparams & hp = m.hparams;
    EXPECT_EQ(hp.vocab_size, SenseVoiceFixture::vocab_size());
    EXPECT_EQ(hp.enc_d_input, 24);
    // 15 is the highest row that can be asked for: the prefix table has 16 rows, 0 to 15, and the
    // refusal table below shows 16 turned away.
    EXPECT_EQ(hp.woitn, 15);
    EXPECT_TRUE(hp.upscale_samples);
    // The fixture's default is n_blocks=3, as the refusal messages below print, yet main holds
    // two: the first block is kept apart as encoder.first. The second stack has no such split, so
    // tp_blocks=2 gives two entries.
    EXPECT_EQ(m.weights.encoder.main.size(), 2u);
    EXPECT_EQ(m.weights.encoder.tp.size(), 2u);
    // An ASSERT, because the next line dereferences the optional and an absent front end must end
    // the test here.
    ASSERT_TRUE(m.frontend.has_value());
    const FbankConfig & c = m.frontend->config();
    EXPECT_TRUE(c.apply_cmvn);
    // Exact equality on whole vectors: the statistics must arrive in the file's order and without
    // any rescaling.
    EXPECT_EQ(c.cmvn_shift, f.values("frontend.cmvn.shift"));
    EXPECT_EQ(c.cmvn_scale, f.values("frontend.cmvn.scale"));
    // The width of a stacked row is bands × lfr_m, and it has to equal the encoder's d_input. With
    // 24 and a stack of 3 the fixture therefore has 8 mel bands.
    EXPECT_EQ(c.feature_dim, 24);
    EXPECT_EQ(c.lfr_m, 3);
    EXPECT_EQ(c.lfr_n, 2);
    // At 16000 Hz these are a 25 ms window (400 samples) moved on by 10 ms (160 samples).
    EXPECT_EQ(c.frame_length, 400);
    EXPECT_EQ(c.frame_shift, 160);

    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    // The same figures again through the public C call, so that what a caller is told is tied to
    // what m.caps holds.
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    EXPECT_EQ(caps.sample_rate, 16000);
}

TEST(SenseVoiceLoad, FileChoicesTable) {
    // change alters the fixture before the file is built from it, while keys edits the key-values
    // in the writer and so can make a key disagree with the tensors. check sees a model that has
    // already loaded.
    struct Case {
        const char * what;
        std::function<void(SenseVoiceFixture &)> change;
        KeyEdit keys;
        std::function<void(const SenseVoiceModel &)> check;
    };
    const std::vector<Case> cases = {
        {"own variant",
         [](SenseVoiceFixture & f) { f.variant = "sensevoice-large"; },
         {},
         [](const SenseVoiceModel & m) { EXPECT_EQ(m.variant, "sensevoice-large"); }},
        {"no second stack: its norm still bound",
         [](SenseVoiceFixture & f) { f.tp_blocks = 0; },
         {},
         [](const SenseVoiceModel & m) {
             // With tp_blocks=0 there are no layers to bind, but the norm that follows the second
             // stack is still a tensor the model holds. Code that walks tp must cope with an empty
             // vector, and code that applies the norm can count on the pointer.
             EXPECT_TRUE(m.weights.encoder.tp.empty());
             EXPECT_NE(m.weights.encoder.tp_norm_w, nullptr);
         }},
        {"F16 matrices and kernels",
         [](SenseVoiceFixture & f) {
             // Half-precision weights keep their stored type after loading, which the check reads
             // off the kernel of the first block.
             f.matrix = GGML_TYPE_F16;
             f.conv = GGML_TYPE_F16;
         },
         {},
         [](const SenseVoiceModel & m) { EXPECT_EQ(m.weights.encoder.first.fsmn->type, GGML_TYPE_F16); }},
        {"samples not upscaled, capability flags and languages read",
         {},
         [](GgufWriter & w) {
             // The untouched file gives true for upscaling and false for translate in the test
             // above, so these opposite values can pass only if the keys were really read.
             w.boolean("stt.frontend.upscale_samples", false)
                 .boolean("stt.capability.translate", true)
                 .boolean("stt.capability.lang_detect", true);
         },
         [](const SenseVoiceModel & m) {
             EXPECT_FALSE(m.frontend->config().upscale_samples);
             EXPECT_TRUE(m.caps.translate);
             EXPECT_TRUE(m.caps.lang_detect);
         }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        SenseVoiceFixture f;
        // An empty std::function throws when called, hence the test before the call; the edit also
        // has to come before load, which writes the file from f.
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys);
        // check dereferences the model, so a failed load stops here. ASSERT leaves the whole test,
        // so the later cases then do not run.
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        c.check(l.m());
    }
}

TEST(SenseVoiceLoad, BrokenFilesAreRefusedWithTheirMessage) {
    // change, keys and tensors are three places to break a file: the fixture, its key-values and
    // its tensors. The rows about keys and values give the whole message, while the four tensor
    // rows at the end give just the tensor's name.
    struct Case {
        const char * what;
        std::function<void(SenseVoiceFixture &)> change;
        KeyEdit keys;
        TensorEdit tensors;
        std::string message;
    };
    const auto fixture = [](auto change) { return std::function<void(SenseVoiceFixture &)>(change); };
    // A key must have the right type as well as the right value: woitn stored as a signed 15 is
    // refused although 15 is a good row. Row numbers are written unsigned and checked as signed
    // 32-bit values, so 4000000000 is reported as 4000000000 − 4294967296 = −294967296; the range
    // check has to catch negatives as well as 16. The reshaped tensors are each one short in one
    // dimension: 15 prefix rows for 16, a width of 23 for 24.
    const std::vector<Case> cases = {
        {"required key missing",
         {},
         drop_key("stt.sensevoice.encoder.kernel_size"),
         {},
         "sensevoice: required KV \"stt.sensevoice.encoder.kernel_size\" missing or wrong type"},
        {"a count stored signed",
         {},
         set_i32("stt.sensevoice.special.woitn", 15),
         {},
         "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
        {"front-end key missing",
         {},
         drop_key("stt.frontend.lfr_n"),
         {},
         "sensevoice: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
        {"optional bool of another type",
         {},
         set_u32("stt.frontend.snip_edges", 1),
         {},
         "sensevoice: optional KV \"stt.frontend.snip_edges\" has wrong type"},
        {"one main layer",
         fixture([](SenseVoiceFixture & f) { f.n_blocks = 1; }),
         {},
         {},
         "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=5 — kernel must be positive and odd)"},
        {"even kernel",
         fixture([](SenseVoiceFixture & f) { f.kernel = 4; }),
         {},
         {},
         "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=4 — kernel must be positive and odd)"},
        {"heads do not divide the width",
         fixture([](SenseVoiceFixture & f) { f.n_heads = 3; }),
         {},
         {},
         "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        {"a frame shift of 0",
         {},
         set_u32("stt.frontend.hop_length", 0),
         {},
         "sensevoice: frontend dimensions must be positive"},
        {"d_input against the stacked bands",
         fixture([](SenseVoiceFixture & f) {
             // 80 bands stacked 7 deep need a d_input of 560. The key edit beside this states 512
             // instead, so the message has both the stored figure and the expected product to
             // print.
             f.num_mels = 80;
             f.lfr_m = 7;
         }),
         set_u32("stt.sensevoice.encoder.d_input", 512),
         {},
         "sensevoice: encoder d_input (512) must equal num_mels (80) × lfr_m (7) = 560"},
        {"attention type",
         {},
         set_str("stt.sensevoice.encoder.attention_type", "abs"),
         {},
         "sensevoice: unsupported attention type \"abs\" (only \"sanm\" is implemented)"},
        {"front-end type",
         {},
         set_str("stt.frontend.type", "mel"),
         {},
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"window",
         {},
         set_str("stt.frontend.window", "hann"),
         {},
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"normalisation",
         {},
         set_str("stt.frontend.normalize", "none"),
         {},
         "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {"filter-bank style",
         {},
         set_str("stt.frontend.fbank_style", "slaney"),
         {},
         "sensevoice: unsupported fbank_style \"slaney\" (only \"kaldi_htk\" is implemented)"},
        {"a language row past the prefix table",
         {},
         set_u32("stt.sensevoice.special.lang_ko", 16),
         {},
         "sensevoice: special.lang_ko (16) is outside the 16 rows of enc.embed.weight"},
        {"a normalisation row far past it",
         {},
         set_u32("stt.sensevoice.special.withitn", 4000000000u),
         {},
         "sensevoice: special.withitn (-294967296) is outside the 16 rows of enc.embed.weight"},
        {"tensor missing", {}, {}, drop_tensor("enc.tp_norm.bias"), "enc.tp_norm.bias"},
        {"prefix table of another height", {}, {}, reshape("enc.embed.weight", {24, 15}), "enc.embed.weight"},
        {"CTC head of another vocabulary", {}, {}, reshape("ctc.head.weight", {16, 15}), "ctc.head.weight"},
        {"statistics of another width", {}, {}, reshape("frontend.cmvn.scale", {23}), "frontend.cmvn.scale"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        SenseVoiceFixture f;
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // Every defect in the table ends in the same status, so the message is what tells one
        // refusal from another. A refused load must also leave no model behind.
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        // On a failure the last logged line is printed, which is normally enough to see which
        // check fired instead.
        EXPECT_TRUE(l.logged(c.message)) << (l.log.empty() ? std::string("(nothing logged)") : l.log.back());
    }
}

TEST(SenseVoiceLoad, WeightsAreNotBoundBeforeTheVocabulary) {
    const test::ContextPtr ctx = test::graph_context(size_t{1} << 20);
    // Left at its defaults, so vocab_size is 0, as the message below prints. The CTC head has the
    // vocabulary as one of its dimensions, which is why its shape cannot be known before the
    // tokenizer is loaded.
    SenseVoiceHparams hp;
    SenseVoiceWeights w;
    test::LogCapture log;
    EXPECT_EQ(build_sensevoice_weights(ctx.get(), hp, &w), SORNAK_STATUS_GGUF_LOAD_ERROR);
    // The whole log is compared, so a second message would fail the test too. The leading 3 is the
    // level the log capture puts in front of an error.
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "3 sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=0)"});
    // hp still has no vocabulary here, yet the status differs from the one above: the null context
    // is checked first.
    EXPECT_EQ(build_sensevoice_weights(nullptr, hp, &w), SORNAK_STATUS_INVALID_ARGUMENT);
}

TEST(SenseVoiceLoad, SessionsOpenOnlyOnTheirOwnModels) {
    const Loaded l = load(SenseVoiceFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    sornak_session_params params;
    sornak_session_params_init(&params);
    params.n_threads = 3;
    sornak_session * session = nullptr;
    ASSERT_EQ(sornak_session_init(l.model.get(), &params, &session), SORNAK_STATUS_OK);
    // The public handle is a base pointer; the cast proves that the detour through the public call
    // made this architecture's own session type, and gives access to its fields.
    const auto * s = dynamic_cast<SenseVoiceSession *>(session);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->n_ctx, 0);
    // The session goes before l, which owns the model it was opened on, is destroyed at the end of
    // the test.
    sornak_session_free(session);

    // Another architecture's model is refused.
    SenseVoiceModel other;
    // The C++ type is the right one, so being a SenseVoiceModel is not enough to be accepted.
    // init_context is called directly, without the public call in front, to test the
    // architecture's own refusal; the output must stay null.
    other.descriptor = nullptr;
    sornak_session * none = nullptr;
    EXPECT_EQ(init_context(&other, &params, &none), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace sornak::sensevoice
