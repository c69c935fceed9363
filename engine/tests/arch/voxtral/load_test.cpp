// Loading voxtral model files through the public load call: hyper-parameters, control tokens,
// capabilities with the longest audio and the context geometry, the front end, session set-up,
// and one refusal per broken key or tensor (the mended ones among them: an audio placeholder
// outside the vocabulary, an odd decoder head width).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "graph/graph_fixture.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/small_session.h"
#include "support/voxtral_fixture.h"

namespace sornak::voxtral {
namespace {

using test::GgufWriter;
using test::VoxtralFixture;
using namespace test::edits;

using Loaded = test::LoadedModel<VoxtralModel>;

// Both edits apply to the file the fixture writes, `keys` to the metadata and `tensors` to the
// tensors, so a test states only its deviation from a good file. The returned Loaded carries
// status, model and log; a refused load leaves the model null.
Loaded load(const VoxtralFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<VoxtralModel>(f, "voxtral.gguf", keys, tensors);
}

int32_t id(const std::string & piece) { return VoxtralFixture::id(piece); }

TEST(VoxtralLoad, DefaultFileLoadsWithItsTokensCapabilitiesAndGeometry) {
    const Loaded l = load(VoxtralFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const VoxtralModel & m = l.m();
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x208);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_FALSE(m.backend_name.empty());

    // bos and eos depend on the tokenizer's id keys, the bracketed tokens on a search by piece
    // text; the refusal table below breaks the two separately.
    const ControlTokens & c = m.control;
    EXPECT_EQ(c.bos, id("<s>"));
    EXPECT_EQ(c.inst, id("[INST]"));
    EXPECT_EQ(c.begin_audio, id("[BEGIN_AUDIO]"));
    EXPECT_EQ(c.inst_end, id("[/INST]"));
    EXPECT_EQ(c.transcribe, id("[TRANSCRIBE]"));
    EXPECT_EQ(c.eos, id("</s>"));

    const VoxtralHparams & hp = m.hparams;
    EXPECT_EQ(hp.bos_id, id("<s>"));
    EXPECT_EQ(hp.eos_id, id("</s>"));
    EXPECT_EQ(hp.unused_id, -1);
    EXPECT_EQ(hp.n_vocab, VoxtralFixture::tokenizer().size());
    EXPECT_EQ(hp.audio_token_id, id("[AUDIO]"));
    EXPECT_FALSE(hp.tie_word_embeddings);
    // Keys the file leaves out keep their defaults.
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_TRUE(hp.center);
    EXPECT_EQ(hp.mel_norm, "slaney");
    // 0 means the key is absent. The default of 30 seconds is applied in audio_geometry, and only
    // when n_samples is missing too; here n_samples = 16000 decides.
    EXPECT_EQ(hp.chunk_length, 0);
    EXPECT_EQ(hp.n_samples, 16000);
    EXPECT_EQ(hp.nb_max_frames, 100);
    // 16000 samples at 16 kHz are one second. Its 100 mel frames become 50 encoder positions, and
    // 5 positions per token leave 10 tokens.
    const AudioGeometry geo = audio_geometry(hp);
    EXPECT_EQ(geo.chunk_samples, 16000);
    EXPECT_EQ(geo.chunk_frames, 100);
    EXPECT_EQ(geo.tokens_per_chunk, 10);

    ASSERT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.frontend->config().n_mels, 16);
    EXPECT_EQ(m.frontend->config().window, "hann_periodic");
    EXPECT_EQ(m.frontend->config().normalize, "global");
    EXPECT_EQ(m.frontend->config().pad_mode, "reflect");
    EXPECT_FLOAT_EQ(m.frontend->config().global_log_mel_max, 1.5f);

    ASSERT_EQ(m.decoder.blocks.size(), 2u);
    // The head is the model's own output tensor by pointer, not a copy; even a file marked as tied
    // must bring dec.output.weight.
    EXPECT_EQ(m.decoder.head, m.weights.output);
    EXPECT_NE(m.decoder.head, nullptr);
    for (const LmBlockWeights & b : m.decoder.blocks) {
        EXPECT_NE(b.gate_up, nullptr);
        // Gate and up weights are packed into one tensor of 48 + 48 rows, which is why the loader
        // insists that both have the same type.
        EXPECT_EQ(b.gate_up->ne[1], 2 * 48);
        // This decoder has no query or key norms; the block type marks that with null pointers.
        EXPECT_EQ(b.q_norm, nullptr);
        EXPECT_EQ(b.k_norm, nullptr);
    }
    ASSERT_EQ(m.weights.enc_layers.size(), 2u);
    // The encoder's key projection has no bias while query and value have one, so null here is the
    // normal state and not a failed lookup.
    EXPECT_EQ(m.weights.enc_layers[0].k_b, nullptr);
    EXPECT_NE(m.weights.enc_layers[0].q_b, nullptr);

    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.translate);
    EXPECT_FALSE(caps.realtime);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, 158400);  // 1000 ms per window × (2048 − 464) / 10 tokens
    // 16 reserved positions and 448 for generation are the 464 taken off the 2048 above.
    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.decoder_context, 2048);
    EXPECT_EQ(m.budget.reserved_positions, 16);
    EXPECT_EQ(m.budget.min_generation_budget, 448);
    // One window of 1000 ms over 10 tokens: the frame counted here is a row after downsampling,
    // not one of the 50 encoder positions, which would be 20 ms.
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 100.0);
    // 64 elements per position: keys and values, for 2 layers, each with 2 key heads of width 8.
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 2 * 8 * 2);
}

// With the geometry known, max_audio_ms is window ms × (max_position − 464) / tokens per window.
// 464 positions leave nothing and give 0, yet the file loads; 465 leave one, 1000 × 1 / 10 = 100
// ms. An empty `variant` stands for the default name.
TEST(VoxtralLoad, VariantCapabilitiesAndLongestAudioFollowTheFile) {
    struct Case {
        const char * what;
        std::function<void(VoxtralFixture &)> change;
        KeyEdit keys;
        const char * variant;
        int64_t max_audio_ms;
        uint8_t geometry;
        bool translate;
    };
    const Case cases[] = {
        {"own variant", [](VoxtralFixture & f) { f.variant = "voxtral-small"; }, {}, "voxtral-small", 158400, 1, true},
        {"positions leave no audio", [](VoxtralFixture & f) { f.max_position = 464; }, {}, "", 0, 1, true},
        // One position of audio: the milliseconds of one audio token, rounded down.
        {"one position of audio", [](VoxtralFixture & f) { f.max_position = 465; }, {}, "", 100, 1, true},
        {"no frames per window", [](VoxtralFixture & f) { f.window_frames = 0; }, {}, "", 0, 0, true},
        {"windows of 30 s by default",
         [](VoxtralFixture & f) {
             // Without a sample count the window is 30 s, and 30000 × 1584 / 10 = 4752000 ms. It
             // still yields 10 tokens, because that number comes from the 50 source positions and
             // not from the frame count.
             f.window_samples = 0;
             f.window_frames = 3000;
         },
         {},
         "",
         4752000,
         1,
         true},
        {"the file may turn translation off",
         {},
         [](GgufWriter & w) { w.boolean("stt.capability.translate", false); },
         "",
         158400,
         1,
         false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralFixture f;
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        EXPECT_EQ(l.m().variant, c.variant[0] ? c.variant : "voxtral-mini-3b-2507");
        EXPECT_EQ(l.m().caps.max_audio_ms, c.max_audio_ms);
        EXPECT_EQ(l.m().budget.filled, c.geometry);
        EXPECT_EQ(l.m().caps.translate, c.translate);
    }
}

// Without nb_max_frames a window has chunk_samples ÷ hop frames; without n_samples it has
// chunk_length (30 when absent) seconds of samples.
TEST(VoxtralLoad, AudioGeometryTable) {
    struct Case {
        int32_t chunk_length, n_samples, nb_max_frames, hop;
        int64_t samples, frames;
    };
    // 0 stands for an absent key. {10, 32000} shows n_samples overruling the 10 seconds: 32000 /
    // 160 = 200 frames. {0, 16000, 90} shows nb_max_frames overruling 16000 / 160 = 100. The last
    // row keeps the default 480000 samples, and a hop of 320 halves the frames to 1500.
    const Case cases[] = {
        {0, 0, 0, 160, 480000, 3000},   {10, 0, 0, 160, 160000, 1000}, {10, 32000, 0, 160, 32000, 200},
        {0, 16000, 90, 160, 16000, 90}, {0, 0, 0, 320, 480000, 1500},
    };
    for (const Case & c : cases) {
        VoxtralHparams hp;
        hp.sample_rate = 16000;
        hp.chunk_length = c.chunk_length;
        hp.n_samples = c.n_samples;
        hp.nb_max_frames = c.nb_max_frames;
        hp.hop_length = c.hop;
        // 1500 / 4 = 375 tokens in each row of the table: the token count does not follow the
        // frame count.
        hp.max_source_positions = 1500;
        hp.downsample_factor = 4;
        const AudioGeometry g = audio_geometry(hp);
        EXPECT_EQ(g.chunk_samples, c.samples);
        EXPECT_EQ(g.chunk_frames, c.frames);
        EXPECT_EQ(g.tokens_per_chunk, 375);
    }
}

// Pieces renamed in the tokenizer's token list.
KeyEdit rename_piece(const std::string & piece, const std::string & as) {
    // Captured by value, because the lambda outlives the arguments. The piece is replaced in
    // place, so the other ids and the vocabulary size stay as they were, and only the lookup by
    // text fails.
    return [=](GgufWriter & w) {
        std::vector<std::string> t = VoxtralFixture::tokenizer().pieces();
        t[static_cast<size_t>(VoxtralFixture::id(piece))] = as;
        w.strs("tokenizer.ggml.tokens", t);
    };
}

// The refusals share one status, so the logged message is what proves that the intended check
// fired.
TEST(VoxtralLoad, BrokenFilesAreRefusedWithTheirMessage) {
    const int32_t vocab = VoxtralFixture::tokenizer().size();
    const std::string n = std::to_string(vocab);
    // `change` alters the fixture before it is written, so dependent sizes can follow; `keys` and
    // `tensors` edit single entries and leave the rest. With a downsampling of 3 set as a lone
    // key, the projector's input width of 80 would be wrong as well, 16 × 3 = 48, and the file
    // would break two rules at once.
    struct Case {
        const char * what;
        std::function<void(VoxtralFixture &)> change;
        KeyEdit keys;
        TensorEdit tensors;
        std::string message;
    };
    // A row may give only the telling part of its message, such as `frontend.window`. An
    // audio_token_id equal to the vocabulary size is the first one outside it, and 0x80000000 is
    // refused as −2147483648, since the id is held as a signed 32-bit number. In the gate/up row,
    // 1 and 0 are ggml's numbers for F16 and F32: gate was retyped, up was not. The tied row shows
    // that tie_word_embeddings does not excuse a missing output head.
    const std::vector<Case> cases = {
        {"required key missing",
         {},
         drop_key("stt.voxtral.encoder.n_layers"),
         {},
         "voxtral: required KV \"stt.voxtral.encoder.n_layers\" missing or wrong type"},
        {"required key of another type",
         {},
         set_i32("stt.frontend.hop_length", 160),
         {},
         "voxtral: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {"required string missing",
         {},
         drop_key("stt.voxtral.projector.hidden_act"),
         {},
         "voxtral: required KV \"stt.voxtral.projector.hidden_act\" missing or wrong type"},
        {"optional bool of another type",
         {},
         set_u32("stt.voxtral.decoder.tie_word_embeddings", 1),
         {},
         "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
        {"window seconds stored as INT32",
         {},
         set_i32("stt.frontend.chunk_length", 30),
         {},
         "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
        {"window frames stored as a string",
         {},
         set_str("stt.frontend.nb_max_frames", "100"),
         {},
         "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
        {"zero encoder width",
         {},
         set_u32("stt.voxtral.encoder.d_model", 0),
         {},
         "voxtral: encoder hparams must be positive"},
        {"heads that do not divide the encoder",
         {},
         set_u32("stt.voxtral.encoder.n_heads", 3),
         {},
         "voxtral: encoder d_model (16) not divisible by n_heads (3)"},
        {"head width other than d_model / n_heads",
         {},
         set_u32("stt.voxtral.encoder.head_dim", 4),
         {},
         "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
        {"zero downsampling",
         {},
         set_u32("stt.voxtral.projector.downsample_factor", 0),
         {},
         "voxtral: projector hparams must be positive"},
        {"projector input of another width",
         {},
         set_u32("stt.voxtral.projector.input_dim", 64),
         {},
         "voxtral: projector input_dim (64) != enc_d_model*downsample (80)"},
        {"positions that the downsampling does not divide",
         [](VoxtralFixture & f) { f.downsample = 3; },
         {},
         {},
         "voxtral: max_source_positions (50) not divisible by downsample (3)"},
        {"zero key heads",
         {},
         set_u32("stt.voxtral.decoder.n_kv_heads", 0),
         {},
         "voxtral: decoder hparams must be positive"},
        {"query heads not a multiple of key heads",
         {},
         set_u32("stt.voxtral.decoder.n_kv_heads", 3),
         {},
         "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"a capitalised activation",
         {},
         set_str("stt.voxtral.decoder.hidden_act", "SiLU"),
         {},
         "voxtral: unsupported decoder hidden_act \"SiLU\" (only silu/swish)"},
        {"encoder activation",
         {},
         set_str("stt.voxtral.encoder.activation", "relu"),
         {},
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"projector activation",
         {},
         set_str("stt.voxtral.projector.hidden_act", "silu"),
         {},
         "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"front end", {}, set_str("stt.frontend.type", "fbank"), {}, "voxtral: unsupported frontend type \"fbank\""},
        {"odd decoder head width",
         [](VoxtralFixture & f) { f.lm.head_dim = 9; },
         {},
         {},
         "voxtral: decoder head_dim (9) must be even for the rotary embedding"},
        {"a tokenizer one piece short",
         {},
         set_u32("stt.voxtral.decoder.vocab_size", vocab + 1),
         {},
         "voxtral: tokenizer vocab (" + n + ") != decoder vocab_size (" + std::to_string(vocab + 1) + ")"},
        {"no end token",
         {},
         drop_key("tokenizer.ggml.eos_token_id"),
         {},
         "voxtral: GGUF tokenizer has no eos_token_id"},
        {"no [TRANSCRIBE]",
         {},
         rename_piece("[TRANSCRIBE]", "[TRANSCRIPT]"),
         {},
         "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        {"no [INST]", {}, rename_piece("[INST]", "INST"), {}, "voxtral: control token \"[INST]\" not in tokenizer"},
        {"no beginning-of-text id",
         {},
         drop_key("tokenizer.ggml.bos_token_id"),
         {},
         "voxtral: tokenizer missing bos/eos id"},
        {"audio placeholder outside the vocabulary",
         {},
         set_u32("stt.voxtral.audio_token_id", static_cast<uint32_t>(vocab)),
         {},
         "voxtral: stt.voxtral.audio_token_id (" + n + ") is outside the vocabulary (" + n + " tokens)"},
        {"audio placeholder past 2^31",
         {},
         set_u32("stt.voxtral.audio_token_id", 0x80000000u),
         {},
         "voxtral: stt.voxtral.audio_token_id (-2147483648) is outside the vocabulary"},
        {"front-end window table of another size",
         {},
         [](GgufWriter & w) { w.tensor("frontend.window", GGML_TYPE_F32, {7}, std::vector<float>(7, 1.0f)); },
         {},
         "frontend.window"},
        {"missing bias", {}, {}, drop_tensor("enc.conv.1.bias"), "voxtral: missing tensor \"enc.conv.1.bias\""},
        {"half-precision position table",
         {},
         {},
         retype("enc.pos_emb.weight", GGML_TYPE_F16),
         "voxtral: tensor \"enc.pos_emb.weight\" type mismatch"},
        {"position table of another length",
         {},
         {},
         reshape("enc.pos_emb.weight", {16, 40}),
         "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch"},
        {"encoder layer without its value bias",
         {},
         {},
         drop_tensor("enc.blocks.1.attn.v.bias"),
         "voxtral: missing tensor \"enc.blocks.1.attn.v.bias\""},
        {"projector of rank 3",
         {},
         {},
         reshape("proj.linear_1.weight", {80, 32, 2}),
         "voxtral: tensor \"proj.linear_1.weight\" has unexpected non-1 ne[2]=2"},
        {"half-precision norm",
         {},
         {},
         retype("dec.blocks.0.norm_ffn.weight", GGML_TYPE_F16),
         "voxtral: tensor \"dec.blocks.0.norm_ffn.weight\" type mismatch"},
        {"gate and up of different types",
         {},
         {},
         retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16),
         "voxtral: ffn gate/up dtype mismatch at layer 1 (1 vs 0)"},
        {"tied in name, but no output head",
         {},
         [](GgufWriter & w) { w.boolean("stt.voxtral.decoder.tie_word_embeddings", true); },
         drop_tensor("dec.output.weight"),
         "voxtral: missing tensor \"dec.output.weight\""},
        {"no output norm",
         {},
         {},
         drop_tensor("dec.output_norm.weight"),
         "voxtral: missing tensor \"dec.output_norm.weight\""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        VoxtralFixture f;
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys, c.tensors);
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(c.message)) << c.message;
    }
}

TEST(VoxtralLoad, AcceptedVariationsLoad) {
    struct Case {
        const char * what;
        KeyEdit keys;
        TensorEdit tensors;
    };
    // Half precision is accepted for the first convolution and the projector weights, while the
    // refusal table rejects it for the position table and a norm; `swish` is taken as another name
    // for `silu`.
    const Case cases[] = {
        {"swish activation", set_str("stt.voxtral.decoder.hidden_act", "swish"), {}},
        {"half-precision first convolution", {}, retype("enc.conv.0.weight", GGML_TYPE_F16)},
        {"half-precision projector", {}, retype("proj.linear_2.weight", GGML_TYPE_F16)},
        {"explicit front-end options",
         [](GgufWriter & w) {
             // The four values differ from the defaults reflect, true, slaney and 0, so the checks
             // after the loop cannot pass on a default.
             w.str("stt.frontend.pad_mode", "constant").boolean("stt.frontend.center", false);
             w.str("stt.frontend.mel_norm", "htk").u32("stt.frontend.chunk_length", 10);
         },
         {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(VoxtralFixture{}, c.keys, c.tensors);
        EXPECT_EQ(l.status, SORNAK_STATUS_OK);
    }
    // Row 3 is the explicit front-end row; a row inserted before it would make the checks below
    // look at another file.
    const Loaded l = load(VoxtralFixture{}, cases[3].keys);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_EQ(l.m().hparams.pad_mode, "constant");
    EXPECT_EQ(l.m().frontend->config().pad_mode, "constant");
    EXPECT_FALSE(l.m().hparams.center);
    EXPECT_EQ(l.m().hparams.mel_norm, "htk");
    EXPECT_EQ(l.m().hparams.chunk_length, 10);
}

// Gate and up of one k-quant type pack; of two they are refused with the layer and both types.
TEST(VoxtralLoad, QuantisedGateAndUpMustShareTheirType) {
    VoxtralFixture f;
    // A k-quant packs 256 values to a block and a tensor row must hold whole blocks, so the
    // fixture's usual width of 32 cannot be stored as Q4_K.
    f.lm.hidden = 256;
    const Loaded same = load(f, {}, [](test::FixtureTensor & t) {
        if (t.name.find("ffn.gate") != std::string::npos || t.name.find("ffn.up") != std::string::npos)
            t.type = GGML_TYPE_Q4_K;
        return true;
    });
    EXPECT_EQ(same.status, SORNAK_STATUS_OK);
    // Layer 0 alone is mixed. 12 and 14 in the message are ggml's numbers for Q4_K and Q6_K, gate
    // first; blocks of different sizes cannot share the packed tensor.
    const Loaded mixed = load(f, {}, [](test::FixtureTensor & t) {
        if (t.name == "dec.blocks.0.ffn.gate.weight") t.type = GGML_TYPE_Q4_K;
        if (t.name == "dec.blocks.0.ffn.up.weight") t.type = GGML_TYPE_Q6_K;
        return true;
    });
    EXPECT_EQ(mixed.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(mixed.logged("voxtral: ffn gate/up dtype mismatch at layer 0 (12 vs 14)"));
}

// A null GGUF context is a caller's mistake, so the status is INVALID_ARGUMENT and not the load
// error that a broken file gets; weight binding follows the same rule.
TEST(VoxtralLoad, HyperParameterReaderRefusesANullContext) {
    VoxtralHparams hp;
    EXPECT_EQ(load_hparams(nullptr, &hp), SORNAK_STATUS_INVALID_ARGUMENT);
    VoxtralWeights w;
    EXPECT_EQ(bind_weights(nullptr, hp, &w), SORNAK_STATUS_INVALID_ARGUMENT);
}

TEST(VoxtralLoad, SessionsGetTheirCacheContextAndFlashFlags) {
    const Loaded l = load(VoxtralFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // struct_size tells the library how much of the record the caller knows. no_flash is the value
    // given to SORNAK_NO_FLASH, null meaning none.
    struct Case {
        const char * what;
        uint64_t struct_size;
        int32_t kv_type;
        const char * no_flash;
        int32_t n_ctx;
        ggml_type cache_type;
        bool flash;
    };
    // sp.n_ctx is 600 in each row. A 16-byte record ends before that field, so the session keeps
    // 0, while kv_type is still read and gives F32. In this public enumeration 0 leads to F16,
    // unlike the number passed to kv_init in the graph tests, where 0 is F32.
    const Case cases[] = {
        {"defaults", sizeof(sornak_session_params), 0, nullptr, 600, GGML_TYPE_F16, true},
        {"a 16-byte record has no context", 16, SORNAK_KV_F32, nullptr, 0, GGML_TYPE_F32, true},
        {"SORNAK_NO_FLASH", sizeof(sornak_session_params), SORNAK_KV_F16, "1", 600, GGML_TYPE_F16, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the session is created, because the flash flags checked below are already
        // fixed by then.
        const test::ScopedEnv env("SORNAK_NO_FLASH", c.no_flash);
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.struct_size = c.struct_size;
        sp.kv_type = c.kv_type;
        sp.n_ctx = 600;
        sornak_session * raw = nullptr;
        ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &raw), SORNAK_STATUS_OK);
        const std::unique_ptr<sornak_session, test::SessionFree> session(raw);
        const auto & s = *dynamic_cast<const VoxtralSession *>(raw);
        EXPECT_EQ(s.n_ctx, c.n_ctx);
        // The cache has 4096 rows in each case, whether the session's n_ctx is 600 or 0.
        EXPECT_EQ(s.kv.n_ctx, 4096);
        EXPECT_EQ(s.kv.n_seq, 1);
        EXPECT_EQ(s.kv.k->type, c.cache_type);
        // Session set-up does not allocate the batched cache.
        EXPECT_EQ(s.kv_batched.k, nullptr);
        EXPECT_EQ(s.flash_encoder, c.flash);
        EXPECT_EQ(s.flash_decoder, c.flash);
    }
    // A model of another architecture is not this one's.
    sornak_session * raw = nullptr;
    sornak_model other;
    EXPECT_EQ(init_context(&other, nullptr, &raw), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace sornak::voxtral
