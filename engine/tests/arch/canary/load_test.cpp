// Loading canary model files through the public load call: hyper-parameters, special ids and the
// language-token table, capabilities, feature bits and decoding budget, the folded batch norms,
// session set-up, and one refusal per broken key or tensor.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "core/switches.h"
#include "support/canary_fixture.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/scripted_arch.h"

namespace sornak::canary {
namespace {

using test::CanaryFixture;
using test::CanaryIds;
using test::FixtureTensor;
using test::GgufWriter;
using namespace test::edits;

using Loaded = test::LoadedModel<CanaryModel>;

// The fixture writes its keys and tensors first and the key edit runs last, so an edit can drop,
// replace or add to what is already in the writer. An empty edit is skipped, because calling an
// empty std::function throws. Tensor edits go into fill instead, where the tensors are written.
Loaded load(const CanaryFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_written<CanaryModel>(
        [&](test::GgufWriter & w) {
            f.fill(w, tensors);
            if (keys) keys(w);
        },
        "canary.gguf");
}

// Fetches the data through the backend, since a tensor's buffer need not be host memory. The
// vector gets four bytes per element, which matches ggml_nbytes for F32; that is why the type is
// expected here before the copy.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(CanaryLoad, DefaultFileLoadsWithCapabilitiesBudgetAndFoldedBatchNorms) {
    const CanaryFixture f;
    const Loaded l = load(f);
    // Fatal on purpose: l.m() below refers to the loaded model, and a failed load leaves none.
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const CanaryModel & m = l.m();
    EXPECT_EQ(m.variant, "canary");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x8 | SORNAK_FEATURE_PNC);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_GT(m.load_us, 0);
    EXPECT_TRUE(m.frontend.has_value());

    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.translate);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.streaming);
    // 5000 encoder frames of 8 mel frames of 160 samples make 6,400,000 samples, 400 s at 16 kHz,
    // so 400,000 ms. The ull suffix matters: the product reaches 6.4e9 before the division, more
    // than 32 bits can hold.
    EXPECT_EQ(caps.max_audio_ms, 5000ull * 8 * 160 * 1000 / 16000);
    ASSERT_EQ(caps.n_languages, 3);

    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.second_flag, 1);
    EXPECT_EQ(m.budget.decoder_context, 64);
    EXPECT_EQ(m.budget.reserved_positions, 0);
    EXPECT_EQ(m.budget.min_generation_budget, 512);
    // One encoder frame spans 8 hops of 160 samples, 1280 samples, which last 80 ms at 16 kHz. It
    // is the same arithmetic as the audio limit above: 5000 frames of 80 ms are 400,000 ms.
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 80.0);
    // Two decoder layers, a key and a value in each, 32 wide: 128 elements per position. Changing
    // the fixture's layer count or decoder width changes this number.
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 2 * 32);

    const CanaryHParams & hp = m.hparams;
    EXPECT_EQ(hp.eos_id, CanaryIds::kEndOfText);
    EXPECT_EQ(hp.bos_id, -1);
    EXPECT_EQ(hp.startoftranscript_id, CanaryIds::kStartOfTranscript);
    EXPECT_EQ(hp.translate_id, CanaryIds::kTranslate);
    EXPECT_EQ(hp.itn_id, -1);  // absent
    // Codes and ids are parallel lists: entry i of one belongs to entry i of the other, so both
    // are compared in order. A change that sorts or filters one must do the same to the other.
    EXPECT_EQ(hp.lang_token_codes, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(hp.lang_token_ids, (std::vector<int32_t>{CanaryIds::kEn, CanaryIds::kDe, CanaryIds::kFr}));
    EXPECT_EQ(hp.pad_mode, "reflect");  // absent from the file
    EXPECT_EQ(m.weights.layers.size(), 2u);
    // The default fixture has no encoder-decoder projection, and a null pointer is how the weights
    // say so. The encoder and decoder are both 32 wide here, so their widths agree without one.
    EXPECT_EQ(m.weights.enc_proj_w, nullptr);

    // scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale.
    ASSERT_EQ(m.weights.encoder.blocks.size(), 1u);
    // At inference a batch norm is gamma * (x - mean) / sqrt(var + eps) + beta, which is linear in
    // x, so the loader can replace its four tensors by one scale and one shift per channel. The
    // test recomputes both from the fixture's raw values.
    const std::string p = "enc.blocks.0.conv.bn.";
    const auto gamma = f.values(p + "weight"), beta = f.values(p + "bias");
    const auto mean = f.values(p + "running_mean"), var = f.values(p + "running_var");
    const auto scale = read_back(m.weights.encoder.blocks[0].layer.bn_scale);
    const auto shift = read_back(m.weights.encoder.blocks[0].layer.bn_shift);
    for (size_t c = 0; c < gamma.size(); ++c) {
        // With gamma 2, variance 0.25, mean 0.5 and beta 1, the scale is 2 / sqrt(0.25001) =
        // 3.99992 and the shift 1 - 0.5 * 3.99992 = -0.99996. The reference is worked out in
        // double, so its own rounding stays far below the tolerances.
        const double s = gamma[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
        // The tolerance is relative because the scale grows as the variance shrinks, and the float
        // error grows with it.
        EXPECT_NEAR(scale[c], s, 1e-6 * std::fabs(s));
        EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-6);
    }
}

TEST(CanaryLoad, FileValuesThatLoad) {
    // One row of the table. setup changes the fixture before anything is written, for values the
    // fixture itself turns into keys and tensors; keys and tensors then alter single entries of
    // the file. check runs on the loaded model and holds the row's expectations.
    struct Case {
        const char * label;
        std::function<void(CanaryFixture &)> setup;
        KeyEdit keys;
        TensorEdit tensors;
        std::function<void(const CanaryModel &)> check;
    };
    // A setup that changes nothing. The loop calls setup without testing it, so a row may leave
    // keys empty but not setup, whose empty std::function would throw.
    auto none = [](CanaryFixture &) {};
    const Case cases[] = {
        {"variant from the file",
         [](CanaryFixture & f) { f.variant = "canary-1b-flash"; },
         {},
         {},
         [](const CanaryModel & m) { EXPECT_EQ(m.variant, "canary-1b-flash"); }},
        {"canary2 with a shared vocabulary offers the prefix",
         [](CanaryFixture & f) { f.prompt_format = "canary2"; },
         {},
         {},
         [](const CanaryModel & m) { EXPECT_EQ(m.features, 0x18 | SORNAK_FEATURE_TRANSCRIPT_PREFIX); }},
        {"canary2 with per-language vocabularies offers the prefix",
         [](CanaryFixture & f) {
             f.prompt_format = "canary2";
             f.single_sp = false;
         },
         {},
         {},
         [](const CanaryModel & m) {
             EXPECT_EQ(m.features, 0x18 | SORNAK_FEATURE_TRANSCRIPT_PREFIX);
             EXPECT_EQ(m.hparams.lang_codes, (std::vector<std::string>{"en", "de"}));
             // Each offset is the first id of a language's block: "en" covers 17 to 31 and "de" 32
             // to 46, fifteen pieces each. A piece's id in the full vocabulary is its offset plus
             // its index within the block.
             EXPECT_EQ(m.hparams.lang_offsets, (std::vector<int32_t>{17, 32}));
         }},
        {"canary2 without any prefix vocabulary",
         [](CanaryFixture & f) {
             f.prompt_format = "canary2";
             f.single_sp = false;
             // With neither a shared vocabulary nor a language layout there is nothing to encode a
             // prefix with, so the model still loads but the prefix feature bit is absent.
             f.lang_layout = false;
         },
         {},
         {},
         [](const CanaryModel & m) { EXPECT_EQ(m.features, 0x18); }},
        {"offsets one short empty the layout",
         [](CanaryFixture & f) {
             f.prompt_format = "canary2";
             f.single_sp = false;
         },
         set_i32s("stt.canary.tokenizer.lang_offsets", {17}),
         {},
         [](const CanaryModel & m) {
             // One offset for two codes cannot be paired up. The whole layout is dropped rather
             // than cut to the shorter list, and since this file has no shared vocabulary either,
             // the prefix bit goes with it. The load itself succeeds.
             EXPECT_TRUE(m.hparams.lang_codes.empty());
             EXPECT_TRUE(m.hparams.lang_sizes.empty());
             EXPECT_EQ(m.features, 0x18);
         }},
        {"a code listed twice and one without an id",
         [](CanaryFixture & f) {
             f.single_sp = false;
             f.languages = {"de", "es", "en"};
         },
         {},
         {},
         [](const CanaryModel & m) {
             // "de" and "en" occur both in the per-language layout and in the languages list, yet
             // each is kept once; "es" is left out because it has no token id. The order expected
             // is en, de, although the languages list starts with "de".
             EXPECT_EQ(m.hparams.lang_token_codes, (std::vector<std::string>{"en", "de"}));
         }},
        {"the translate capability switched off",
         none,
         [](GgufWriter & w) { w.boolean("stt.capability.translate", false); },
         {},
         [](const CanaryModel & m) { EXPECT_FALSE(m.caps.translate); }},
        {"end of text from the special key",
         [](CanaryFixture & f) { f.tokenizer_eos = false; },
         set_u32("stt.canary.special.endoftext_id", 15),
         {},
         [](const CanaryModel & m) { EXPECT_EQ(m.hparams.eos_id, 15); }},
        {"special ids as INT32",
         none,
         set_i32("stt.canary.special.pnc_id", 5),
         {},
         [](const CanaryModel & m) { EXPECT_EQ(m.hparams.pnc_id, 5); }},
        {"swish activation",
         [](CanaryFixture & f) { f.activation = "swish"; },
         {},
         {},
         [](const CanaryModel & m) { EXPECT_EQ(m.hparams.activation, "swish"); }},
        {"constant padding",
         none,
         set_str("stt.frontend.pad_mode", "constant"),
         {},
         [](const CanaryModel & m) { EXPECT_EQ(m.frontend->config().pad_mode, "constant"); }},
        {"Q8_0 head and matrices",
         [](CanaryFixture & f) { f.types.matrix = GGML_TYPE_Q8_0; },
         {},
         {},
         [](const CanaryModel & m) { EXPECT_EQ(m.weights.dec_head_w->type, GGML_TYPE_Q8_0); }},
        {"encoder-decoder projection",
         [](CanaryFixture & f) { f.encoder_decoder_proj = true; },
         {},
         {},
         [](const CanaryModel & m) {
             // An ASSERT inside a lambda leaves the lambda alone. That is enough here, as it keeps
             // the next line from reading through a null tensor, and the loop goes on to the next
             // row.
             ASSERT_NE(m.weights.enc_proj_w, nullptr);
             EXPECT_EQ(m.weights.enc_proj_b->ne[0], 32);
         }},
        {"the file's own filter bank and window",
         none,
         [](GgufWriter & w) {
             // A key edit can add tensors too, because it receives the same writer. The bank has
             // one weight per frequency bin and mel band: 257 bins, as a 512-point transform gives
             // (512 / 2 + 1), by 128 bands, 32,896 values in all.
             w.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {257, 128}, std::vector<float>(257 * 128, 0.01f));
             w.tensor("frontend.window", GGML_TYPE_F32, {400}, std::vector<float>(400, 0.5f));
         },
         {},
         [](const CanaryModel & m) {
             EXPECT_EQ(m.frontend->config().mel_filterbank.size(), 257u * 128u);
             // A flat 0.5 cannot be mistaken for a computed Hann window, which rises and falls, so
             // equality proves that the stored values were used.
             EXPECT_EQ(m.frontend->config().window_values, std::vector<float>(400, 0.5f));
         }},
        // The front end is built for the file's rate, and the capabilities tell callers so.
        {"an 8 kHz front end",
         [](CanaryFixture & f) {
             // Rate and hop are halved together, so a hop still lasts 10 ms. The key edit below
             // lowers f_max to 4000 Hz, half the new rate and the highest frequency it can
             // represent.
             f.sample_rate = 8000;
             f.hop_length = 80;
         },
         set_f32("stt.frontend.f_max", 4000.0f),
         {},
         [](const CanaryModel & m) {
             EXPECT_EQ(m.caps.sample_rate, 8000);
             EXPECT_EQ(m.frontend->config().sample_rate, 8000);
             // 5000 * 8 * 80 is 3,200,000 samples, 400 s at 8 kHz, the same limit as in the
             // default file. Taking just the new rate into account would give 800,000 ms, and just
             // the new hop 200,000 ms, so the check needs both read from the file.
             EXPECT_EQ(m.caps.max_audio_ms, 5000ull * 8 * 80 * 1000 / 8000);
         }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh fixture for each row keeps one row's changes out of the next.
        CanaryFixture f;
        c.setup(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // Fatal because check needs a model, so the first row that fails to load ends the test.
        // The last log line is printed as the likely reason; the empty test guards back(), which
        // is undefined on an empty vector.
        ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
        c.check(l.m());
    }
}

TEST(CanaryLoad, SessionsTakeTheirParametersAndFlashFlags) {
    const Loaded l = load(CanaryFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    sornak_session_params sp;
    // Init fills in the defaults first; the three fields set afterwards differ on purpose, so that
    // each can be recognised in the session.
    sornak_session_params_init(&sp);
    sp.n_threads = 3;
    sp.kv_type = SORNAK_KV_F32;
    sp.n_ctx = 32;
    sornak_session * s = nullptr;
    ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &s), SORNAK_STATUS_OK);
    // Ownership is taken before the next ASSERT can return early, so the session is freed on that
    // path as well. Being declared after l, it is also destroyed before the model it was made
    // from.
    std::unique_ptr<sornak_session, test::SessionFree> session(s);
    auto * cs = dynamic_cast<CanarySession *>(s);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->n_threads, 3);
    EXPECT_EQ(cs->kv_type, SORNAK_KV_F32);
    EXPECT_EQ(cs->n_ctx, 32);
    // A CPU primary keeps encoder flash attention unless the environment turns it off.
    EXPECT_EQ(cs->flash_encoder, !env_truthy("SORNAK_NO_FLASH") || env_truthy("SORNAK_FORCE_FLASH"));
    EXPECT_EQ(cs->flash_decoder, cs->flash_encoder);

    auto scripted = test::load_scripted_model();
    sornak_session * other = nullptr;
    // init_context is handed a model that is not a CanaryModel. It must refuse by status and leave
    // the output pointer null, so the caller has nothing to free.
    EXPECT_EQ(init_context(scripted.get(), &sp, &other), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);
}

// A row for a file that must be refused. setup, keys and tensors work as in the table of loading
// files, but there is no check function, since no model comes out.
struct Mutation {
    const char * label;
    std::function<void(CanaryFixture &)> setup;
    KeyEdit keys;
    TensorEdit tensors;
    const char * message;  // a logged line holds it; null: none checked
};

// The do-nothing setup for this table; the loop calls setup untested, so each row needs a callable
// one.
void plain(CanaryFixture &) {}
// For rows where the refusal counts but its wording is not pinned. Status and null model are still
// checked.
constexpr const char * kAnyMessage = nullptr;

// Each row spoils one thing in a file that otherwise loads, so the refusal can be traced to it.
// Some need a setup first: a Q8_0 row must be a multiple of 32 values, hence the 32-wide kernel
// for the quantised depthwise row, and the projection has to be enabled before its bias can be
// missed.
TEST(CanaryLoad, BrokenFilesAreRefused) {
    // Required keys give one message whether absent or mistyped; optional ones may be absent but
    // not mistyped. A size of 2^31 is reported like zero, as not positive: it does not fit a
    // signed 32-bit integer. The head counts 5 and 3 both leave a remainder of 2 from a width of
    // 32. For end of text both sources must go, the tokenizer's id and the special key, where -1
    // counts as no id, because either one suffices to load.
    const Mutation cases[] = {
        {"d_model missing",
         plain,
         drop_key("stt.canary.encoder.d_model"),
         {},
         "3 canary: required KV \"stt.canary.encoder.d_model\" missing or wrong type"},
        {"use_bias as uint32",
         plain,
         set_u32("stt.canary.encoder.use_bias", 1),
         {},
         "3 canary: optional KV \"stt.canary.encoder.use_bias\" has wrong type"},
        {"activation missing",
         plain,
         drop_key("stt.canary.decoder.activation"),
         {},
         "3 canary: required KV \"stt.canary.decoder.activation\" missing or wrong type"},
        {"prompt format missing",
         plain,
         drop_key("stt.canary.tokenizer.prompt_format"),
         {},
         "3 canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"},
        {"start of transcript missing",
         plain,
         drop_key("stt.canary.special.startoftranscript_id"),
         {},
         "3 canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
        {"end of text as a string",
         plain,
         set_str("stt.canary.special.endoftext_id", "1"),
         {},
         "3 canary: special-token KV stt.canary.special.endoftext_id has wrong type"},
        {"pnc id as a string",
         plain,
         set_str("stt.canary.special.pnc_id", "4"),
         {},
         "3 canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        {"language id as a float",
         plain,
         set_f32("stt.canary.special.lang.de_id", 12.0f),
         {},
         "3 canary: stt.canary.special.lang.de_id wrong type"},
        {"pairs of numbers", plain, set_i32s("stt.translation.pairs", {1}), {}, kAnyMessage},
        {"dither missing",
         plain,
         drop_key("stt.frontend.dither"),
         {},
         "3 canary: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"pad mode as a number",
         plain,
         set_u32("stt.frontend.pad_mode", 1),
         {},
         "3 canary: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"no encoder layers",
         plain,
         set_u32("stt.canary.encoder.n_layers", 0),
         {},
         "3 canary: encoder hparams must be positive"},
        {"encoder heads do not divide",
         plain,
         set_u32("stt.canary.encoder.n_heads", 5),
         {},
         "3 canary: encoder d_model (32) not divisible by n_heads (5)"},
        {"no decoder positions",
         plain,
         set_u32("stt.canary.decoder.max_position", 0),
         {},
         "3 canary: decoder hparams must be positive"},
        {"a size of 2^31",
         plain,
         set_u32("stt.canary.decoder.d_ff", 0x80000000u),
         {},
         "3 canary: decoder hparams must be positive"},
        {"decoder heads do not divide",
         plain,
         set_u32("stt.canary.decoder.n_heads", 3),
         {},
         "3 canary: decoder d_model (32) not divisible by n_heads (3)"},
        {"gelu",
         [](CanaryFixture & f) { f.activation = "gelu"; },
         {},
         {},
         "3 canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"spectrogram front end",
         plain,
         set_str("stt.frontend.type", "stft"),
         {},
         "3 canary: unsupported frontend type \"stft\" (only \"mel\")"},
        {"hamming window",
         plain,
         set_str("stt.frontend.window", "hamming"),
         {},
         "3 canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"no normalisation",
         plain,
         set_str("stt.frontend.normalize", "none"),
         {},
         "3 canary: unsupported frontend normalize \"none\""},
        {"n_fft 400",
         plain,
         set_u32("stt.frontend.n_fft", 400),
         {},
         "3 canary: frontend n_fft (400) must be a power of 2"},
        {"edge padding",
         plain,
         set_str("stt.frontend.pad_mode", "edge"),
         {},
         "3 canary: unsupported frontend pad_mode \"edge\""},
        {"unknown prompt format",
         [](CanaryFixture & f) { f.prompt_format = "canary3"; },
         {},
         {},
         "3 canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
        {"vocabulary size differs",
         plain,
         set_u32("stt.canary.decoder.vocab_size", 64),
         {},
         "3 canary: tokenizer vocab (48) != stt.canary.decoder.vocab_size (64)"},
        {"no end of text anywhere",
         [](CanaryFixture & f) { f.tokenizer_eos = false; },
         set_i32("stt.canary.special.endoftext_id", -1),
         {},
         "3 canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF"},
        {"filter bank of the wrong size",
         plain,
         [](GgufWriter & w) { w.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {10}, std::vector<float>(10)); },
         {},
         kAnyMessage},
        {"window stored as F16",
         plain,
         [](GgufWriter & w) { w.tensor("frontend.window", GGML_TYPE_F16, {400}, std::vector<float>(400)); },
         {},
         kAnyMessage},
        {"token embedding missing",
         plain,
         {},
         drop_tensor("dec.embed.token.weight"),
         "3 canary: missing tensor \"dec.embed.token.weight\""},
        {"token embedding too short",
         plain,
         {},
         reshape("dec.embed.token.weight", {32, 40}),
         "3 canary: dec.embed.token.weight shape [32,40] expected [32,48]"},
        {"quantised depthwise kernel",
         [](CanaryFixture & f) { f.conv_kernel = 32; },
         {},
         retype("enc.blocks.0.conv.depthwise.weight", GGML_TYPE_Q8_0),
         "3 canary: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch"},
        {"pre-encode projection narrow",
         plain,
         {},
         reshape("enc.pre_encode.out.weight", {64, 32}),
         "3 canary: tensor \"enc.pre_encode.out.weight\" shape mismatch"},
        {"running variance missing",
         plain,
         {},
         drop_tensor("enc.blocks.0.conv.bn.running_var"),
         "3 canary: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        {"position table too short",
         plain,
         {},
         reshape("dec.embed.pos_enc", {32, 60}),
         "3 canary: tensor \"dec.embed.pos_enc\" shape mismatch"},
        {"second layer's feed-forward narrow",
         plain,
         {},
         reshape("dec.layer.1.ffn.up.weight", {32, 32}),
         "3 canary: tensor \"dec.layer.1.ffn.up.weight\" shape mismatch"},
        {"cross-attention bias missing",
         plain,
         {},
         drop_tensor("dec.layer.0.cross_attn.v.bias"),
         "3 canary: missing tensor \"dec.layer.0.cross_attn.v.bias\""},
        {"head bias missing", plain, {}, drop_tensor("dec.head.bias"), "3 canary: missing tensor \"dec.head.bias\""},
        {"projection missing when enabled",
         [](CanaryFixture & f) { f.encoder_decoder_proj = true; },
         {},
         drop_tensor("enc.proj.bias"),
         "3 canary: missing tensor \"enc.proj.bias\""},
    };
    for (const Mutation & c : cases) {
        SCOPED_TRACE(c.label);
        CanaryFixture f;
        c.setup(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // Not fatal, unlike in the table of loading files: nothing below uses a model, so the
        // remaining rows still run and one pass shows every failing row.
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // A refused load must not hand back a half-built model along with its error status.
        EXPECT_EQ(l.model, nullptr);
        if (c.message) {
            EXPECT_TRUE(l.logged(c.message)) << (l.log.empty() ? "(no log)" : l.log.back());
        }
    }
}

}  // namespace
}  // namespace sornak::canary
