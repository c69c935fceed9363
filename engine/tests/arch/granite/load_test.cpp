// Loading granite_speech model files through the public load call: hyper-parameters, special
// pieces, capabilities and context geometry, the folded batch norms, session set-up, and one
// refusal per broken key or tensor: the seventeen checks of the hyper-parameters, and the mended
// ones (a capture entry 0, a stacked width the front end does not make, window queries that are
// not whole repeats of the stored three, an even convolution kernel, an odd rotary head).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/granite/model.h"
#include "model/arch_descriptors.h"
#include "support/gguf_edits.h"
#include "support/granite_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/small_session.h"

namespace sornak::granite {
namespace {

using test::GgufWriter;
using test::GraniteFixture;
using namespace test::edits;

using Loaded = test::LoadedModel<GraniteModel>;

// Both edits default to empty, which leaves the fixture's file as it stands. A key edit gets the
// writer and can replace or remove a key; a tensor edit does the like for tensors. The result
// holds the status next to the model, so a refused load can be inspected as well as a good one.
Loaded load(const GraniteFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<GraniteModel>(f, "granite.gguf", keys, tensors);
}

// Pins the numbers that the later tests vary: encoder width 16, one capture, two decoder blocks
// and 4096 positions. When the fixture's defaults change, the worked figures here and the messages
// of the refusal table have to change with them.
TEST(GraniteLoad, DefaultFileLoadsWithItsPiecesCapabilitiesAndGeometry) {
    const GraniteFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const GraniteModel & m = l.m();
    // The fixture's file names no variant. The hyper-parameters keep that empty string while the
    // model reports the fallback name, so code that picks by variant has to know which of the two
    // it reads.
    EXPECT_EQ(m.variant, "granite-speech");
    EXPECT_EQ(m.hparams.variant, "");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x8);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.chat_template, f.chat_template);

    const SpecialPieces & p = m.pieces;
    EXPECT_EQ(p.audio, GraniteFixture::id("<|audio|>"));
    EXPECT_EQ(p.end_of_text, GraniteFixture::id("<|end_of_text|>"));
    EXPECT_EQ(p.pad, GraniteFixture::id("<|pad|>"));
    EXPECT_EQ(p.start_of_role, GraniteFixture::id("<|start_of_role|>"));
    EXPECT_EQ(p.end_of_role, GraniteFixture::id("<|end_of_role|>"));

    const GraniteHparams & hp = m.hparams;
    EXPECT_EQ(hp.eos_id, GraniteFixture::id("<|end_of_text|>"));
    // One captured block doubles what the projector reads: 16 * (1 + 1) = 32, the value expected
    // on the next line.
    EXPECT_EQ(hp.cat_hidden_layers, std::vector<int32_t>{1});
    EXPECT_EQ(hp.prj_encoder_hidden, 32);
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.mel_norm, "htk");
    EXPECT_FLOAT_EQ(hp.prj_layer_norm_eps, 1e-6f);
    EXPECT_EQ(m.frontend->config().window, "hann_periodic");
    EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
    EXPECT_EQ(m.frontend->config().n_mels, 8);
    EXPECT_EQ(m.weights.enc_blocks.size(), 3u);
    EXPECT_EQ(m.weights.prj_blocks.size(), 2u);
    EXPECT_EQ(m.decoder.blocks.size(), 2u);
    // Gate and up weights are reached through one joined tensor. A tensor has a single type, which
    // is why the refusal table has a row for a file whose two halves differ.
    EXPECT_NE(m.decoder.blocks[0].gate_up, nullptr);
    EXPECT_EQ(m.decoder.head, m.weights.output);  // not tied
    EXPECT_NE(m.decoder.head, nullptr);
    // The multipliers do not all arrive in the same form. Attention 0.25, residual 0.5 and
    // embedding 2 are taken as stored, but the stored logits multiplier is 4 and the decoder holds
    // its inverse, 1 / 4 = 0.25.
    EXPECT_FLOAT_EQ(m.decoder.hp.attn_scale, 0.25f);
    EXPECT_FLOAT_EQ(m.decoder.hp.residual_scale, 0.5f);
    EXPECT_FLOAT_EQ(m.decoder.hp.embed_scale, 2.0f);
    EXPECT_FLOAT_EQ(m.decoder.hp.logit_scale, 0.25f);

    // The structure is initialised before the query, since the library fills a caller-owned
    // structure and the caller has to hand it over in a defined state.
    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.translate);
    EXPECT_FALSE(caps.lang_detect);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    // The 320 positions set aside are the 64 reserved plus the 256 of the smallest generation
    // budget checked below. 3776 / 3 gives 1258 whole windows, and each window lasts 6 × 2 × 160 =
    // 1920 samples or 120 ms, so 1258 × 120 = 150960. The rounding down comes before the
    // multiplication: a part of a window does not count.
    EXPECT_EQ(caps.max_audio_ms, 150960);  // 6 × 160 × ⌊(4096 − 320) / 3⌋ × 2000 / 16000
    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.decoder_context, 4096);
    EXPECT_EQ(m.budget.reserved_positions, 64);
    EXPECT_EQ(m.budget.min_generation_budget, 256);
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 40.0);  // (6 / 3) × 2 × 160 × 1000 / 16000
    // Elements for one position over the whole cache: 2 blocks, head width 8, 2 key heads, and a
    // factor 2 because keys and values are both stored, 64 in all.
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 8 * 2 * 2);
}

// Each row names the complete expected outcome, not just the field it changes, so a key that
// disturbs an unrelated capability fails here too.
TEST(GraniteLoad, CapabilityKeysVariantAndGeometryFollowTheFile) {
    struct Case {
        const char * what;
        // Runs on the fixture before the file is written, so tensor shapes follow the change. The
        // key edit below works on the written keys and leaves the tensors alone.
        std::function<void(GraniteFixture &)> change;
        KeyEdit keys;
        const char * variant;
        int32_t timestamps;
        bool translate;
        uint16_t features;
        // Two rows trace the formula away from its default. With 320 positions nothing is left
        // after the reserve, giving 0 and not a negative length, and the file still loads. With a
        // window of 12 there are 12 / 2 = 6 queries, ⌊3776 / 6⌋ = 629 windows of 240 ms, and 629 ×
        // 240 is again 150960.
        int64_t max_audio_ms;
    };
    // Word timestamps appear in the timestamps capability, while the other three optional keys add
    // feature bits on top of 0x8. Translation is on unless the file says false, and a word
    // timestamps key that is present but false counts like an absent one.
    const Case cases[] = {
        {"own variant",
         [](GraniteFixture & f) { f.variant = "granite-speech-4.1-2b"; },
         {},
         "granite-speech-4.1-2b",
         SORNAK_TIMESTAMPS_NONE,
         true,
         0x8,
         150960},
        {"every capability key",
         [](GraniteFixture & f) {
             f.word_timestamps = f.speaker_diarization = f.vocabulary = f.transcript_prefix = true;
         },
         {},
         "granite-speech",
         SORNAK_TIMESTAMPS_WORD,
         true,
         0x8 | SORNAK_FEATURE_DIARIZATION | SORNAK_FEATURE_VOCABULARY | SORNAK_FEATURE_TRANSCRIPT_PREFIX,
         150960},
        {"translation switched off",
         {},
         [](GgufWriter & w) { w.boolean("stt.capability.translate", false); },
         "granite-speech",
         SORNAK_TIMESTAMPS_NONE,
         false,
         0x8,
         150960},
        {"word timestamps false",
         {},
         [](GgufWriter & w) { w.boolean("stt.capability.word_timestamps", false); },
         "granite-speech",
         SORNAK_TIMESTAMPS_NONE,
         true,
         0x8,
         150960},
        {"320 positions leave no audio",
         [](GraniteFixture & f) { f.max_position = 320; },
         {},
         "granite-speech",
         SORNAK_TIMESTAMPS_NONE,
         true,
         0x8,
         0},
        {"six queries a window",
         [](GraniteFixture & f) { f.window_size = 12; },
         {},
         "granite-speech",
         SORNAK_TIMESTAMPS_NONE,
         true,
         0x8,
         150960},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each row keeps one row's change from leaking into the next.
        GraniteFixture f;
        // Rows without a fixture change hold an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        EXPECT_EQ(l.m().variant, c.variant);
        EXPECT_EQ(l.m().caps.timestamps, c.timestamps);
        EXPECT_EQ(l.m().caps.translate, c.translate);
        EXPECT_EQ(l.m().features, c.features);
        EXPECT_EQ(l.m().caps.max_audio_ms, c.max_audio_ms);
    }
}

// Files that differ from the default in ways the loader has to accept. These are the counterpart
// of the refusals below, so a check made too strict shows up here.
TEST(GraniteLoad, CapturesRoleFreeVocabulariesAndTiedHeadsLoad) {
    {
        GraniteFixture f;
        // Without captures the projector reads the last encoder output alone, 16 * (1 + 0) = 16.
        f.cat_hidden_layers = {};
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        EXPECT_EQ(l.m().hparams.prj_encoder_hidden, 16);
        EXPECT_TRUE(l.m().hparams.cat_hidden_layers.empty());
    }
    {
        GraniteFixture f;
        // The captures need not be in rising order: {2, 1} loads, and the width is 16 * (1 + 2) =
        // 48.
        f.cat_hidden_layers = {2, 1};
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        EXPECT_EQ(l.m().hparams.prj_encoder_hidden, 48);
    }
    {
        GraniteFixture f;
        // A tied file has no output tensor, and both pointers stay null rather than one of them
        // standing in. Code that uses the decoder has to treat a null head as the tied case.
        f.tied = true;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        EXPECT_EQ(l.m().weights.output, nullptr);
        EXPECT_EQ(l.m().decoder.head, nullptr);
    }
    // A vocabulary without the role pieces loads; the prompt then takes the plain format.
    std::vector<std::string> pieces = GraniteFixture::tokenizer().pieces();
    // The text is replaced in place, so the other ids and the vocabulary size stay as they were.
    // Removing the entries would shift later ids and run into the check against the decoder's
    // vocab_size.
    pieces[static_cast<size_t>(GraniteFixture::id("<|start_of_role|>"))] = "<|sor|>";
    pieces[static_cast<size_t>(GraniteFixture::id("<|end_of_role|>"))] = "<|eor|>";
    const Loaded l = load(GraniteFixture{}, [&](GgufWriter & w) { w.strs("tokenizer.ggml.tokens", pieces); });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // -1 marks a missing optional piece. The pad and audio pieces have no such fallback: without
    // them the load is refused.
    EXPECT_EQ(l.m().pieces.start_of_role, -1);
    EXPECT_EQ(l.m().pieces.end_of_role, -1);
}

// scale = γ / √(σ² + 1e-5), shift = β − μ · scale, per channel of every block, in the model's own
// buffer on its last back end; the statistics stay bound.
TEST(GraniteLoad, BatchNormsAreFoldedIntoTheModelsOwnBuffer) {
    const GraniteFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const GraniteModel & m = l.m();
    ASSERT_NE(m.batch_norms.buffer, nullptr);
    // The last back end in the list is the one that holds the folded tensors, so their buffer type
    // has to be that back end's default type.
    EXPECT_EQ(ggml_backend_buffer_get_type(m.batch_norms.buffer),
              ggml_backend_get_default_buffer_type(m.backends.backends.back()));
    // Channels of each batch norm in the fixture. The reads below ask for this many floats, so it
    // has to match the tensors' length.
    const size_t cw = 32;
    for (int n = 0; n < f.enc_n_layers; ++n) {
        SCOPED_TRACE(n);
        const EncoderBlock & b = m.weights.enc_blocks[static_cast<size_t>(n)];
        ASSERT_NE(b.bn_scale, nullptr);
        EXPECT_EQ(b.bn_scale->buffer, m.batch_norms.buffer);
        EXPECT_EQ(b.bn_shift->buffer, m.batch_norms.buffer);
        EXPECT_NE(b.bn.running_var, nullptr);
        const std::string p = "enc.blocks." + std::to_string(n) + ".conv.bn.";
        // The expected numbers come from the fixture's values for the same tensor names, not from
        // the loaded model, so a tensor bound under the wrong name would show as a wrong result.
        const std::vector<float> g = f.values(p + "weight"), beta = f.values(p + "bias"),
                                 mu = f.values(p + "running_mean"), var = f.values(p + "running_var");
        std::vector<float> scale(cw), shift(cw);
        // The buffer may lie in device memory, so the values are copied out through the back end
        // instead of being read through the data pointer. Offset and size are in bytes.
        ggml_backend_tensor_get(b.bn_scale, scale.data(), 0, cw * sizeof(float));
        ggml_backend_tensor_get(b.bn_shift, shift.data(), 0, cw * sizeof(float));
        for (size_t c = 0; c < cw; ++c) {
            // Worked in double so that the reference adds next to no rounding of its own. With γ =
            // 2, σ² = 4, β = 1 and μ = 3 the scale is about 1 and the shift about 1 − 3 × 1 = −2.
            const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            // The scale is held to a relative bound. The shift is a difference that can come close
            // to zero, where a relative bound would shrink to nothing, so it gets an absolute one.
            EXPECT_NEAR(scale[c], s, 1e-6 * std::fabs(s)) << c;
            EXPECT_NEAR(shift[c], beta[c] - mu[c] * s, 1e-6) << c;
        }
    }
}

// Gives the fixture's vocabulary with one piece renamed at its own id. The count stays the same,
// so the load fails on the missing piece and not on the vocabulary size.
std::vector<std::string> renamed_piece(const char * piece, const char * name) {
    std::vector<std::string> t = GraniteFixture::tokenizer().pieces();
    t[static_cast<size_t>(GraniteFixture::id(piece))] = name;
    return t;
}

// Each row breaks one thing in a file that otherwise loads, and it has to leave the other checks
// content so that its own check is the one reached. For example the capture lists {3} and {-1}
// keep a single entry: the projector width stays 32 and the range check speaks, not the width
// check.
TEST(GraniteLoad, BrokenFilesAreRefusedWithTheirMessage) {
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    const int32_t vocab = GraniteFixture::tokenizer().size();
    // These helpers build a key edit from a key and a value. The inner lambda copies both, because
    // it runs during the load, long after the helper's parameters are gone.
    const auto u32 = [](std::string k, uint32_t v) -> KeyEdit { return [=](GgufWriter & w) { w.u32(k, v); }; };
    // Writes the right value under the wrong type: n_layers as a signed 2 is refused although the
    // decoder does have two blocks. The loader compares types and does not convert.
    const auto i32 = [](std::string k, int32_t v) -> KeyEdit { return [=](GgufWriter & w) { w.i32(k, v); }; };
    const auto f32 = [](std::string k, float v) -> KeyEdit { return [=](GgufWriter & w) { w.f32(k, v); }; };
    const auto str = [](std::string k, std::string v) -> KeyEdit { return [=](GgufWriter & w) { w.str(k, v); }; };
    // With three encoder blocks the usable captures are 1 and 2. 0 and 3 are both refused, each
    // with its own message.
    const auto list = [](std::string k, std::vector<int32_t> v) -> KeyEdit {
        return [=](GgufWriter & w) { w.i32s(k, v); };
    };
    const auto drop = [](std::string k) -> KeyEdit { return [=](GgufWriter & w) { w.remove(k); }; };
    struct Case {
        const char * what;
        std::function<void(GraniteFixture &)> change;
        KeyEdit keys;
        TensorEdit tensors;
        // A std::string, since one row puts the vocabulary size into its text. Some rows give just
        // a tensor's name or the opening of a message, which leaves the rest of the wording free.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"required key missing",
         {},
         drop(e + "context_size"),
         {},
         "granite: required KV \"stt.granite.encoder.context_size\" missing or wrong type"},
        {"required key of another type",
         {},
         i32(d + "n_layers", 2),
         {},
         "granite: required KV \"stt.granite.decoder.n_layers\" missing or wrong type"},
        {"optional capability of another type",
         {},
         set_u32("stt.capability.vocabulary", 1),
         {},
         "granite: optional KV \"stt.capability.vocabulary\" has wrong type"},
        {"capture list of another type",
         {},
         [&](GgufWriter & w) { w.strs(e + "cat_hidden_layers", {"1"}); },
         {},
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"1: a zero encoder size", {}, u32(e + "context_size", 0), {}, "granite: encoder hparams must be positive"},
        {"2: heads that do not make the width",
         {},
         u32(e + "n_heads", 4),
         {},
         "granite: encoder n_heads * head_dim (4 * 8) != hidden (16)"},
        {"3: blocks longer than the position table",
         {},
         u32(e + "context_size", 7),
         {},
         "granite: context_size (7) > max_pos_emb (6)"},
        {"4: projector input width",
         {},
         list(e + "cat_hidden_layers", {1, 2}),
         {},
         "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 2) = 48"},
        {"5: capture past the blocks",
         {},
         list(e + "cat_hidden_layers", {3}),
         {},
         "granite: cat_hidden_layers entry 3 out of range [0, 3)"},
        {"5: negative capture",
         {},
         list(e + "cat_hidden_layers", {-1}),
         {},
         "granite: cat_hidden_layers entry -1 out of range [0, 3)"},
        {"6: no projector heads", {}, u32(p + "n_heads", 0), {}, "granite: projector hparams must be positive"},
        {"7: projector heads that do not divide",
         {},
         u32(p + "n_heads", 3),
         {},
         "granite: projector hidden (16) not divisible by n_heads (3)"},
        {"8: projector activation",
         {},
         str(p + "hidden_act", "relu"),
         {},
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"9: projector positions",
         {},
         str(p + "position_embedding_type", "rotary"),
         {},
         "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
        {"10: no key heads", {}, u32(d + "n_kv_heads", 0), {}, "granite: decoder hparams must be positive"},
        {"11: query heads not a multiple of key heads",
         {},
         u32(d + "n_kv_heads", 3),
         {},
         "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"12: heads that do not make the decoder width",
         {},
         u32(d + "head_dim", 4),
         {},
         "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
        {"13: decoder activation",
         {},
         str(d + "hidden_act", "gelu"),
         {},
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"14: a zero multiplier",
         {},
         f32(d + "residual_multiplier", 0.0f),
         {},
         "granite: decoder multipliers must be > 0 (emb=2, logits=4, attn=0.25, residual=0)"},
        {"15: front end",
         {},
         set_str("stt.frontend.type", "fbank"),
         {},
         "granite: unsupported frontend type \"fbank\""},
        {"16: normalisation",
         {},
         set_str("stt.frontend.normalize", "per_feature"),
         {},
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"17: mel norm",
         {},
         set_str("stt.frontend.mel_norm", "slaney"),
         {},
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"a capture entry 0",
         {},
         list(e + "cat_hidden_layers", {0}),
         {},
         "granite: cat_hidden_layers entry 0 names no block (blocks count from 1)"},
        {"a stacked width the front end does not make",
         {},
         u32(e + "input_dim", 18),
         {},
         "granite: encoder input_dim (18) != 2 * stt.frontend.num_mels (8)"},
        {"two queries a window",
         [](GraniteFixture & f) { f.window_size = 4; },
         {},
         {},
         "granite: window_size (4) / downsample_rate (2) gives 2 queries per window; the projector needs a positive "
         "multiple of 3"},
        {"no downsampling",
         [](GraniteFixture & f) { f.downsample_rate = 0; },
         {},
         {},
         "granite: window_size (6) / downsample_rate (0) gives 0 queries per window"},
        {"an even kernel",
         [](GraniteFixture & f) { f.enc_conv_kernel = 4; },
         {},
         {},
         "granite: conv_kernel_size 4 is even; the convolution would change the frame count"},
        {"an odd rotary head",
         [](GraniteFixture & f) {
             // 32 heads of width 1 still make the decoder width 32, so the width check passes and
             // the rotary check is reached. The change is made in the fixture, not in the keys, so
             // that the tensors follow the new head count.
             f.lm.n_heads = 32;
             f.lm.head_dim = 1;
         },
         {},
         {},
         "granite: decoder head_dim (1) must be even for the rotary embedding"},
        {"vocabulary without the pad piece",
         {},
         [](GgufWriter & w) { w.strs("tokenizer.ggml.tokens", renamed_piece("<|pad|>", "<|padding|>")); },
         {},
         "granite: tokenizer missing required piece \"<|pad|>\""},
        {"vocabulary without the audio piece",
         {},
         [](GgufWriter & w) { w.strs("tokenizer.ggml.tokens", renamed_piece("<|audio|>", "<|sound|>")); },
         {},
         "granite: tokenizer missing required piece \"<|audio|>\""},
        {"decoder vocabulary one larger",
         {},
         u32(d + "vocab_size", static_cast<uint32_t>(vocab + 1)),
         {},
         "granite: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" +
             std::to_string(vocab + 1) + ")"},
        {"no end of text", {}, drop_key("tokenizer.ggml.eos_token_id"), {}, "granite: tokenizer has no eos_token_id"},
        {"gate and up of other types",
         {},
         {},
         retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16),
         "granite: ffn gate/up dtype mismatch at dec layer 1"},
        {"relative table one row short",
         {},
         {},
         reshape("enc.blocks.2.attn.rel_pos_emb.weight", {8, 12}),
         "enc.blocks.2.attn.rel_pos_emb.weight"},
        {"untied file without its head", {}, {}, drop_tensor("dec.output.weight"), "dec.output.weight"},
        {"Q-Former layer missing",
         {},
         {},
         drop_tensor("proj.qformer.blocks.1.cross_attn.k.bias"),
         "proj.qformer.blocks.1.cross_attn.k.bias"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        GraniteFixture f;
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // The status is the same for each row, so the message is what tells one refusal from
        // another. EXPECT rather than ASSERT lets the remaining rows run after a failure.
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(c.message)) << c.message;
    }
}

// Calls the architecture's own entry directly, so the settings can be read back from the session
// before any run.
TEST(GraniteLoad, SessionsTakeTheirSettingsAndRefuseOtherModels) {
    const Loaded l = load(GraniteFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    sornak_session_params params;
    sornak_session_params_init(&params);
    params.n_threads = 3;
    params.n_ctx = 900;
    params.kv_type = SORNAK_KV_F32;
    // The caller's struct_size says how many bytes of the parameters are valid. At 16 the thread
    // count and cache type are still covered, but n_ctx ends at byte 20 and is therefore not read:
    // the session gets 0 instead of 900.
    for (const uint64_t size : {static_cast<uint64_t>(sizeof params), uint64_t{16}}) {
        SCOPED_TRACE(size);
        params.struct_size = size;
        sornak_session * raw = nullptr;
        ASSERT_EQ(arch_ops.init_context(l.model.get(), &params, &raw), SORNAK_STATUS_OK);
        // Takes ownership once the status is known to be good. The session is freed at the end of
        // each pass, before the model it was opened on.
        const std::unique_ptr<sornak_session, test::SessionFree> s(raw);
        const auto & g = *dynamic_cast<GraniteSession *>(raw);
        EXPECT_EQ(g.n_threads, 3);
        EXPECT_EQ(g.kv_type, SORNAK_KV_F32);
        EXPECT_EQ(g.n_ctx, size >= 20 ? 900 : 0);
        EXPECT_FALSE(g.flash_encoder);
        EXPECT_TRUE(g.flash_decoder);
        EXPECT_EQ(g.kv.k, nullptr);  // made by the first run
        EXPECT_EQ(g.kv_batched.k, nullptr);
    }
    // A plain base model that no architecture loaded. The entry takes a non-const pointer, and the
    // cast below is allowed only as long as the refusal comes before any write to the model.
    const sornak_model other;
    sornak_session * raw = nullptr;
    EXPECT_EQ(arch_ops.init_context(const_cast<sornak_model *>(&other), &params, &raw), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(raw, nullptr);
    // The public entry opens a session too.
    EXPECT_NE(test::small_session(l.model.get()), nullptr);
}

}  // namespace
}  // namespace sornak::granite
