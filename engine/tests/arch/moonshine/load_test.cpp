// Loading moonshine model files through the public load call: hyper-parameters, capabilities,
// session set-up, and one refusal per broken key or tensor.
#include <gguf.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "core/switches.h"
#include "support/numpy_ref.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/moonshine_fixture.h"
#include "support/scripted_arch.h"

namespace sornak::moonshine {
namespace {

using test::GgufWriter;
using test::MoonshineFixture;
using test::MoonshineIds;
using namespace test::edits;

using Loaded = test::LoadedModel<MoonshineModel>;

// Writes the fixture's file with the two edits applied and loads it. Key edits run on a writer
// that is already filled, so they replace or remove what the fixture stored; tensor edits go into
// the fill itself. A default-constructed edit leaves that side of the file as the fixture makes
// it.
Loaded load(const MoonshineFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_written<MoonshineModel>(
        [&](test::GgufWriter & w) {
            f.fill(w, tensors);
            // Must come after the fill: a dropped key has to be there first, and a changed one
            // would otherwise be overwritten. The test for an empty edit is needed because calling
            // an empty std::function throws.
            if (keys) keys(w);
        },
        "moonshine.gguf");
}

// Stores an array with unsigned 32-bit elements through the raw gguf handle. The lambda holds its
// own copy of the numbers, so a braced list at the call site may be gone by the time the edit
// runs; the key is held as a bare pointer and has to outlive the edit, as a string literal does.
KeyEdit set_u32s(const char * key, std::vector<uint32_t> v) {
    return [=](GgufWriter & w) { gguf_set_arr_data(w.raw(), key, GGUF_TYPE_UINT32, v.data(), v.size()); };
}

// The untouched fixture has to load, because the refusal cases further down change one thing in it
// and blame the failure on that change.
TEST(MoonshineLoad, DefaultFileLoadsWithHparamsAndCapabilities) {
    const Loaded l = load(MoonshineFixture{});
    // The last log line usually tells why a load failed. The empty check matters because back() on
    // an empty log is undefined.
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    const MoonshineModel & m = l.m();
    EXPECT_EQ(m.variant, "moonshine");
    EXPECT_EQ(m.features, 0x8);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_GT(m.load_us, 0);

    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    // The limit is 250 ms for each decoder position: 64 * 250 = 16000 ms here, and 448 * 250 =
    // 112000 ms in the next test.
    EXPECT_EQ(caps.max_audio_ms, 64u * 250u);
    EXPECT_EQ(caps.n_languages, 0);

    const MoonshineHParams & hp = m.hparams;
    EXPECT_EQ(hp.enc_n_kv_heads, 2);  // defaults to n_heads
    EXPECT_EQ(hp.dec_n_kv_heads, 2);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
    // The next test puts 500 and 1e-3 in the file for theta and the norm's epsilon, so a reader
    // that ignored those keys and kept these values would fail there.
    EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(hp.groupnorm_eps, 1e-5f);
    EXPECT_EQ(hp.groupnorm_groups, 1);
    EXPECT_EQ(hp.pad_head_dim_to, 0);
    EXPECT_EQ(hp.conv_kernel_sizes, (std::vector<int32_t>{127, 7, 3}));
    // The strides multiply to 64 * 3 * 2 = 384 samples between encoder frames, which is 24 ms at
    // 16 kHz.
    EXPECT_EQ(hp.conv_strides, (std::vector<int32_t>{64, 3, 2}));
    EXPECT_EQ(hp.decoder_start_id, MoonshineIds::kBos);
    EXPECT_EQ(hp.eos_id, MoonshineIds::kEos);
    ASSERT_EQ(m.weights.enc_layers.size(), 1u);
    // An assertion rather than an expectation, since the next line indexes layer 1 and would read
    // past the end of a shorter vector.
    ASSERT_EQ(m.weights.dec_layers.size(), 2u);
    // The feed-forward bias of the last layer shows that binding reached the end of the decoder;
    // the refusal table drops the same tensor and expects an error.
    EXPECT_NE(m.weights.dec_layers[1].fc2_b, nullptr);
    // ggml puts the row length in ne[0], so ne[1] counts the rows, one per token: 24 ids, from 0
    // to 23.
    EXPECT_EQ(m.weights.token_embd->ne[1], 24);
}

// Variations that must still load, with a look at what the model took from each. The bound on
// positions is inclusive: 4096 loads here, while the refusal table goes past it.
TEST(MoonshineLoad, FileValuesThatLoad) {
    // The fixture is changed first, which keeps keys and tensor shapes in step; the key and tensor
    // edits then touch the file alone. The check sees the model only after a successful load.
    struct Case {
        const char * label;
        std::function<void(MoonshineFixture &)> setup;
        KeyEdit keys;
        TensorEdit tensors;
        std::function<void(const MoonshineModel &)> check;
    };
    // Cases without a fixture change still need a callable here, because the loop calls setup
    // without testing it.
    auto none = [](MoonshineFixture &) {};
    const Case cases[] = {
        {"variant from the file",
         [](MoonshineFixture & f) { f.variant = "moonshine-tiny"; },
         {},
         {},
         [](const MoonshineModel & m) { EXPECT_EQ(m.variant, "moonshine-tiny"); }},
        {"448 positions",
         [](MoonshineFixture & f) { f.max_position = 448; },
         {},
         {},
         [](const MoonshineModel & m) { EXPECT_EQ(m.caps.max_audio_ms, 112000u); }},
        {"positions at the bound",
         [](MoonshineFixture & f) { f.max_position = 4096; },
         {},
         {},
         [](const MoonshineModel & m) { EXPECT_EQ(m.hparams.max_position, 4096); }},
        {"unsigned convolution arrays",
         none,
         [](GgufWriter & w) {
             // The helper returns an edit, so the trailing (w) applies it at once. These arrays
             // may have signed or unsigned 32-bit elements, and both end up as int32_t in the
             // hyper-parameters.
             set_u32s("stt.moonshine.conv_stem.channels", {16, 24, 16})(w);
             set_u32s("stt.moonshine.conv_stem.kernel_sizes", {127, 7, 3})(w);
             set_u32s("stt.moonshine.conv_stem.strides", {64, 3, 2})(w);
         },
         {},
         [](const MoonshineModel & m) {
             EXPECT_EQ(m.hparams.conv_channels, (std::vector<int32_t>{16, 24, 16}));
         }},
        {"full rotary",
         none,
         set_f32("stt.moonshine.partial_rotary_factor", 1.0f),
         {},
         [](const MoonshineModel & m) { EXPECT_FLOAT_EQ(m.hparams.partial_rotary_factor, 1.0f); }},
        {"optional keys given",
         none,
         [](GgufWriter & w) {
             // One key/value head differs from the default of 2, so the check can tell a value
             // that was read from one that was filled in. With width 16 and 2 heads a head is 8
             // wide, already a multiple of 8.
             w.u32("stt.moonshine.encoder.n_kv_heads", 1).u32("stt.moonshine.pad_head_dim_to_multiple_of", 8);
             w.f32("stt.moonshine.rope_theta", 500.0f).f32("stt.moonshine.conv_stem.groupnorm_eps", 1e-3f);
             w.boolean("stt.capability.streaming", true);
         },
         {},
         [](const MoonshineModel & m) {
             EXPECT_EQ(m.hparams.enc_n_kv_heads, 1);
             EXPECT_EQ(m.hparams.pad_head_dim_to, 8);
             EXPECT_FLOAT_EQ(m.hparams.rope_theta, 500.0f);
             EXPECT_FLOAT_EQ(m.hparams.groupnorm_eps, 1e-3f);
             EXPECT_TRUE(m.caps.streaming);
         }},
        {"quantised matrices",
         [](MoonshineFixture & f) {
             // Q8_0 packs 32 values to a block and a row must be whole blocks, so the usual width
             // of 16 cannot be stored. The sizes are raised in the fixture, not by key edits, so
             // that the tensors grow with the keys.
             f.d_model = 32;
             // The last channel count has to follow d_model, or the load is refused; the middle
             // one is free to stay at 24.
             f.conv_channels = {32, 24, 32};
             f.enc_ffn_dim = 64;
             f.dec_ffn_dim = 32;
             f.matrix_type = GGML_TYPE_Q8_0;
         },
         {},
         {},
         [](const MoonshineModel & m) { EXPECT_EQ(m.weights.dec_layers[0].cross_k_w->type, GGML_TYPE_Q8_0); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        MoonshineFixture f;
        c.setup(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // A failure here leaves the whole test, so later cases do not run; going on would hand the
        // check a model that was not loaded.
        ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
        c.check(l.m());
    }
}

TEST(MoonshineLoad, SessionsTakeTheirParametersAndFlashFlags) {
    const Loaded l = load(MoonshineFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_threads = 3;
    sp.kv_type = SORNAK_KV_F32;
    sornak_session * s = nullptr;
    ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &s), SORNAK_STATUS_OK);
    // Ownership is taken before the next assertion, so an early return still frees the session.
    // Locals are destroyed in reverse order, which frees the session before the model it was made
    // from.
    std::unique_ptr<sornak_session, test::SessionFree> session(s);
    auto * ms = dynamic_cast<MoonshineSession *>(s);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->n_threads, 3);
    EXPECT_EQ(ms->kv_type, SORNAK_KV_F32);
    // A CPU primary keeps both flags unless the environment turns them off.
    EXPECT_EQ(ms->flash_encoder, !env_truthy("SORNAK_NO_FLASH") || env_truthy("SORNAK_FORCE_FLASH"));
    // Both flags follow the same two switches. With neither set they are true, SORNAK_NO_FLASH
    // alone makes them false, and SORNAK_FORCE_FLASH wins when both are set. Reading the
    // environment here lets the test pass under any of these settings.
    EXPECT_EQ(ms->flash_decoder, ms->flash_encoder);

    // A model of the scripted test architecture with parameters that were accepted above, so the
    // refusal can only be about the model. The output pointer must still be null afterwards.
    auto scripted = test::load_scripted_model();
    sornak_session * other = nullptr;
    EXPECT_EQ(init_context(scripted.get(), &sp, &other), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);
}

// One way to break a good file. The message is matched as part of a logged line, so a case may
// leave off the tail, as the zero stride case does with its lists.
struct Mutation {
    const char * label;
    std::function<void(MoonshineFixture &)> setup;
    KeyEdit keys;
    TensorEdit tensors;
    const char * message;  // a logged line holds it
};

// Leaves the fixture alone, so the edit that follows makes the file disagree with itself; changing
// the fixture would move keys and tensors together and hide the fault.
void plain(MoonshineFixture &) {}

// Each case makes a single edit, so the expected message belongs to one check. Values sit near the
// edge where they can: end token 24 is the first id outside a vocabulary of 24, and 0x80000000
// turns negative as a signed 32-bit id.
TEST(MoonshineLoad, BrokenFilesAreRefused) {
    // Some cases must pass earlier checks to reach their own. A decoder width of 32 still divides
    // by its 2 heads, so the load gets as far as comparing it with the encoder's 16, whereas 3
    // heads fail at once because 16 / 3 leaves 1.
    const Mutation cases[] = {
        {"encoder d_model missing",
         plain,
         drop_key("stt.moonshine.encoder.d_model"),
         {},
         "3 moonshine: required KV \"stt.moonshine.encoder.d_model\" missing or wrong type"},
        {"activation stored as a number",
         plain,
         set_u32("stt.moonshine.decoder.activation", 1),
         {},
         "3 moonshine: required KV \"stt.moonshine.decoder.activation\" missing or wrong type"},
        {"n_kv_heads signed",
         plain,
         set_i32("stt.moonshine.decoder.n_kv_heads", 2),
         {},
         "3 moonshine: KV stt.moonshine.decoder.n_kv_heads has wrong type"},
        {"rope theta as an integer",
         plain,
         set_u32("stt.moonshine.rope_theta", 10000),
         {},
         "3 moonshine: KV stt.moonshine.rope_theta has wrong type"},
        {"attention bias as an integer",
         plain,
         set_u32("stt.moonshine.attention_bias", 0),
         {},
         "3 moonshine: optional KV \"stt.moonshine.attention_bias\" has wrong type"},
        {"timestamps capability as a string",
         plain,
         set_str("stt.capability.timestamps", "yes"),
         {},
         "3 moonshine: optional KV \"stt.capability.timestamps\" has wrong type"},
        {"strides missing",
         plain,
         drop_key("stt.moonshine.conv_stem.strides"),
         {},
         "3 moonshine: missing required KV stt.moonshine.conv_stem.strides"},
        {"kernel sizes a scalar",
         plain,
         set_u32("stt.moonshine.conv_stem.kernel_sizes", 3),
         {},
         "3 moonshine: KV stt.moonshine.conv_stem.kernel_sizes is not an array"},
        {"channels as floats",
         plain,
         [](GgufWriter & w) {
             // The numbers are the right channel counts, so only the element type can be at fault;
             // 6 in the message is gguf's code for 32-bit floats.
             w.f32s("stt.moonshine.conv_stem.channels", {16, 24, 16});
         },
         {},
         "3 moonshine: KV stt.moonshine.conv_stem.channels array element type is not u32/i32 (got 6)"},
        {"no encoder layers",
         plain,
         set_u32("stt.moonshine.encoder.n_layers", 0),
         {},
         "3 moonshine: encoder hparams must be positive"},
        {"encoder heads do not divide",
         plain,
         set_u32("stt.moonshine.encoder.n_heads", 3),
         {},
         "3 moonshine: enc d_model (16) not divisible by n_heads (3)"},
        {"no positions",
         plain,
         set_u32("stt.moonshine.decoder.max_position_embeddings", 0),
         {},
         "3 moonshine: decoder hparams must be positive"},
        {"positions past the bound",
         plain,
         set_u32("stt.moonshine.decoder.max_position_embeddings", 10000000),
         {},
         "3 moonshine: max_position_embeddings=10000000 exceeds the supported 4096"},
        {"decoder heads do not divide",
         plain,
         set_u32("stt.moonshine.decoder.n_heads", 5),
         {},
         "3 moonshine: dec d_model (16) not divisible by n_heads (5)"},
        {"widths differ",
         plain,
         set_u32("stt.moonshine.decoder.d_model", 32),
         {},
         "3 moonshine: encoder d_model (16) != decoder d_model (32); cross-attn would mismatch"},
        {"relu encoder",
         plain,
         set_str("stt.moonshine.encoder.activation", "relu"),
         {},
         "3 moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"gelu decoder",
         plain,
         set_str("stt.moonshine.decoder.activation", "gelu"),
         {},
         "3 moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"untied head",
         plain,
         [](GgufWriter & w) { w.boolean("stt.moonshine.decoder.tie_word_embeddings", false); },
         {},
         "3 moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
         "tensor)"},
        {"attention bias",
         plain,
         [](GgufWriter & w) { w.boolean("stt.moonshine.attention_bias", true); },
         {},
         "3 moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {"no rotary",
         plain,
         set_f32("stt.moonshine.partial_rotary_factor", 0.0f),
         {},
         "3 moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary past the head",
         plain,
         set_f32("stt.moonshine.partial_rotary_factor", 1.5f),
         {},
         "3 moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"mel front end",
         plain,
         set_str("stt.frontend.type", "mel"),
         {},
         "3 moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz",
         plain,
         set_u32("stt.frontend.sample_rate", 8000),
         {},
         "3 moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"two channels",
         plain,
         set_i32s("stt.moonshine.conv_stem.channels", {16, 24}),
         {},
         "3 moonshine: conv stem expected 3 entries each (channels=2, kernel_sizes=3, strides=3)"},
        {"last channel count differs",
         plain,
         set_i32s("stt.moonshine.conv_stem.channels", {16, 24, 8}),
         {},
         "3 moonshine: conv stem channels [16, 24, 8] disagree with enc_d_model=16"},
        {"zero kernel",
         plain,
         set_i32s("stt.moonshine.conv_stem.kernel_sizes", {127, 0, 3}),
         {},
         "3 moonshine: conv stem channels, kernel sizes and strides must be positive (kernel_sizes=[127, 0, 3], "
         "strides=[64, 3, 2])"},
        {"negative stride",
         plain,
         set_i32s("stt.moonshine.conv_stem.strides", {64, -3, 2}),
         {},
         "3 moonshine: conv stem channels, kernel sizes and strides must be positive (kernel_sizes=[127, 7, 3], "
         "strides=[64, -3, 2])"},
        {"zero stride",
         plain,
         set_i32s("stt.moonshine.conv_stem.strides", {0, 3, 2}),
         {},
         "3 moonshine: conv stem channels, kernel sizes and strides must be positive"},
        {"two groups",
         plain,
         set_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2),
         {},
         "3 moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {"negative special id",
         plain,
         set_u32("stt.moonshine.eos_token_id", 0x80000000u),
         {},
         "3 moonshine: special token IDs must be set"},
        {"end token past the vocabulary",
         plain,
         set_u32("stt.moonshine.eos_token_id", 24),
         {},
         "3 moonshine: eos_token_id=24 outside the vocabulary (vocab_size=24)"},
        {"start token past the vocabulary",
         plain,
         set_u32("stt.moonshine.decoder_start_token_id", 1000),
         {},
         "3 moonshine: decoder_start_token_id=1000 outside the vocabulary (vocab_size=24)"},
        {"first convolution missing",
         plain,
         {},
         drop_tensor("enc.conv.0.weight"),
         "3 moonshine: missing tensor \"enc.conv.0.weight\""},
        {"convolution in BF16",
         plain,
         {},
         retype("enc.conv.1.weight", GGML_TYPE_BF16),
         "3 moonshine: tensor \"enc.conv.1.weight\" type mismatch"},
        {"norm stored as F16",
         plain,
         {},
         retype("enc.final_norm.weight", GGML_TYPE_F16),
         "3 moonshine: tensor \"enc.final_norm.weight\" type mismatch"},
        {"encoder feed-forward narrow",
         plain,
         {},
         reshape("enc.blocks.0.ffn.fc1.weight", {16, 16}),
         "3 moonshine: tensor \"enc.blocks.0.ffn.fc1.weight\" shape mismatch"},
        {"embedding short of the vocabulary",
         plain,
         {},
         reshape("dec.token_embd.weight", {16, 20}),
         "3 moonshine: tensor \"dec.token_embd.weight\" shape mismatch"},
        {"gate half missing",
         plain,
         {},
         reshape("dec.blocks.1.ffn.fc1.weight", {16, 24}),
         "3 moonshine: tensor \"dec.blocks.1.ffn.fc1.weight\" shape mismatch"},
        {"last decoder bias missing",
         plain,
         {},
         drop_tensor("dec.blocks.1.ffn.fc2.bias"),
         "3 moonshine: missing tensor \"dec.blocks.1.ffn.fc2.bias\""},
    };
    // Expectations, not assertions, so one wrong case does not hide the rest.
    for (const Mutation & c : cases) {
        SCOPED_TRACE(c.label);
        MoonshineFixture f;
        c.setup(f);
        const Loaded l = load(f, c.keys, c.tensors);
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        // The status is the same for the whole table, so the message is what proves that the
        // intended check refused the file and not some other one.
        EXPECT_TRUE(l.logged(c.message)) << (l.log.empty() ? "(nothing logged)" : l.log.back());
    }
}

// A null context is a caller's mistake and gets its own status, distinct from the load error that
// a broken file gives.
TEST(MoonshineLoad, HparamReadersRefuseNullContexts) {
    MoonshineHParams hp;
    EXPECT_EQ(load_hparams(nullptr, &hp), SORNAK_STATUS_INVALID_ARGUMENT);
    MoonshineWeights w;
    // The hyper-parameters are still at their defaults here, so the null context has to be noticed
    // before any shape is worked out from them.
    EXPECT_EQ(bind_weights(nullptr, hp, &w), SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak::moonshine
