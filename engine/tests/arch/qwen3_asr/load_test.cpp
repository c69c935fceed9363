// Loading qwen3_asr model files through the public load call: hyper-parameters, chat pieces,
// capabilities and context geometry, session set-up, and one refusal per broken key or tensor
// (the mended ones among them: mel counts that disagree, audio token ids outside the vocabulary,
// encoder widths the position table cannot take, a zero chunk width).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "graph/graph_fixture.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/qwen3_asr_fixture.h"
#include "support/small_session.h"

namespace sornak::qwen3_asr {
namespace {

using test::GgufWriter;
using test::Qwen3AsrFixture;
using namespace test::edits;

using Loaded = test::LoadedModel<QwenAsrModel>;

Loaded load(const Qwen3AsrFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<QwenAsrModel>(f, "qwen3_asr.gguf", keys, tensors);
}

TEST(Qwen3AsrLoad, DefaultFileLoadsWithItsPiecesCapabilitiesAndGeometry) {
    const Qwen3AsrFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const QwenAsrModel & m = l.m();
    EXPECT_EQ(m.variant, "qwen3-asr");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x188);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.chat_template, "");

    const ChatTokens & c = m.chat;
    EXPECT_EQ(c.im_start, Qwen3AsrFixture::id("<|im_start|>"));
    EXPECT_EQ(c.im_end, Qwen3AsrFixture::id("<|im_end|>"));
    EXPECT_EQ(c.newline, '\n');  // the byte piece of a line feed
    EXPECT_EQ(c.system, Qwen3AsrFixture::id("system"));
    EXPECT_EQ(c.user, Qwen3AsrFixture::id("user"));
    EXPECT_EQ(c.assistant, Qwen3AsrFixture::id("assistant"));

    const Hparams & hp = m.hparams;
    EXPECT_EQ(hp.n_window, 50);
    EXPECT_EQ(hp.eos_id, Qwen3AsrFixture::id("<|endoftext|>"));
    EXPECT_EQ(hp.n_vocab, Qwen3AsrFixture::tokenizer().size());
    EXPECT_EQ(hp.audio_token_id, Qwen3AsrFixture::id("<|audio_pad|>"));
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.mel_norm, "slaney");
    EXPECT_EQ(hp.chunk_length, 0);
    EXPECT_EQ(m.frontend->config().window, "hann_periodic");
    EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
    EXPECT_EQ(m.frontend->config().n_mels, 16);
    EXPECT_EQ(m.decoder.blocks.size(), 2u);
    EXPECT_NE(m.decoder.blocks[0].gate_up, nullptr);
    EXPECT_EQ(m.decoder.head, nullptr);  // tied

    sornak_capabilities caps;
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, 303360);  // 160 × (4096 − 304) × 8000 / 16000
    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.decoder_context, 4096);
    EXPECT_EQ(m.budget.reserved_positions, 48);
    EXPECT_EQ(m.budget.min_generation_budget, 256);
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 80.0);
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 8 * 2 * 2);
}

TEST(Qwen3AsrLoad, VariantTemplateAndLongestAudioFollowTheFile) {
    struct Case {
        const char * what;
        const char * variant;
        int max_position;
        int hop;
        int64_t max_audio_ms;
    };
    const Case cases[] = {
        {"own variant", "qwen3-asr-0.6b", 4096, 160, 303360},
        {"positions leave no audio", "", 304, 160, 0},
        {"one position of audio", "", 305, 160, 80},
        {"longer hop", "", 1304, 320, 160000},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Qwen3AsrFixture f;
        f.variant = c.variant;
        f.max_position = c.max_position;
        f.hop_length = c.hop;
        f.chat_template = "{{ messages }}";
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        EXPECT_EQ(l.m().variant, c.variant[0] ? c.variant : "qwen3-asr");
        EXPECT_EQ(l.m().chat_template, "{{ messages }}");
        EXPECT_EQ(l.m().caps.max_audio_ms, c.max_audio_ms);
        EXPECT_DOUBLE_EQ(l.m().budget.ms_per_encoder_frame, c.hop * 8 * 1000.0 / 16000);
    }
}

std::vector<std::string> tokens_without_newline() {
    std::vector<std::string> t = Qwen3AsrFixture::tokenizer().pieces();
    t['\n'] = "newline";
    return t;
}

TEST(Qwen3AsrLoad, BrokenFilesAreRefusedWithTheirMessage) {
    const std::string d = "stt.qwen3_asr.decoder.", e = "stt.qwen3_asr.encoder.";
    const int32_t vocab = Qwen3AsrFixture::tokenizer().size();
    struct Case {
        const char * what;
        std::function<void(Qwen3AsrFixture &)> change;
        KeyEdit keys;
        TensorEdit tensors;
        sornak_status status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"required key missing",
         {},
         drop_key("stt.qwen3_asr.encoder.n_window"),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_window\" missing or wrong type"},
        {"required key of another type",
         {},
         set_i32("stt.frontend.hop_length", 160),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {"optional bool of another type",
         {},
         set_u32("stt.qwen3_asr.decoder.tie_word_embeddings", 1),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.tie_word_embeddings\" has wrong type"},
        {"optional count of another type",
         {},
         set_i32("stt.frontend.chunk_length", 30),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"tokenizer without the newline piece",
         {},
         [](GgufWriter & w) { w.strs("tokenizer.ggml.tokens", tokens_without_newline()); },
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: chat-template piece \"Ċ\" not in tokenizer"},
        {"zero encoder width",
         {},
         set_u32("stt.qwen3_asr.encoder.d_model", 0),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: encoder hparams must be positive"},
        {"heads that do not divide the encoder",
         {},
         set_u32("stt.qwen3_asr.encoder.n_heads", 3),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: encoder d_model (16) not divisible by n_heads (3)"},
        {"zero decoder heads",
         {},
         set_u32("stt.qwen3_asr.decoder.n_kv_heads", 0),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: decoder hparams must be positive"},
        {"query heads not a multiple of key heads",
         {},
         set_u32("stt.qwen3_asr.decoder.n_kv_heads", 3),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation",
         {},
         set_str("stt.qwen3_asr.decoder.hidden_act", "gelu"),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder activation",
         {},
         set_str("stt.qwen3_asr.encoder.activation", "relu"),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"front end",
         {},
         set_str("stt.frontend.type", "fbank"),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"untied head",
         {},
         [](GgufWriter & w) { w.boolean("stt.qwen3_asr.decoder.tie_word_embeddings", false); },
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported"},
        {"rotary sections",
         {},
         set_u32("stt.qwen3_asr.decoder.rope_mrope_section_w", 3),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: mrope_section t+h+w (6) != head_dim/2 (4)"},
        {"rotary layout not interleaved",
         {},
         [](GgufWriter & w) { w.boolean("stt.qwen3_asr.decoder.rope_mrope_interleaved", false); },
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported"},
        {"encoder output narrower than the decoder",
         {},
         set_u32("stt.qwen3_asr.encoder.output_dim", 16),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: enc_output_dim (16) != dec_hidden (32); audio injection requires matching dims"},
        {"front end and encoder count other mel rows",
         {},
         set_u32("stt.frontend.num_mels", 20),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
        {"encoder width 2",
         [](Qwen3AsrFixture & f) {
             f.enc_d_model = 2;
             f.enc_n_heads = 1;
         },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: encoder d_model (2) must be even and at least 4 for the sinusoidal positions"},
        {"odd encoder width",
         [](Qwen3AsrFixture & f) {
             f.enc_d_model = 15;
             f.enc_n_heads = 3;
         },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: encoder d_model (15) must be even and at least 4 for the sinusoidal positions"},
        {"odd head width",
         [](Qwen3AsrFixture & f) { f.lm.head_dim = 9; },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: decoder head_dim (9) must be even for the rotary embedding"},
        {"zero chunk width",
         [](Qwen3AsrFixture & f) { f.n_window = 0; },
         {},
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: encoder n_window (0) must be between 1 and 1073741823"},
        {"chunk width past the frame counter",
         {},
         set_u32("stt.qwen3_asr.encoder.n_window", 1u << 30),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: encoder n_window (1073741824) must be between 1 and 1073741823"},
        {"vocabulary of another size",
         {},
         set_u32("stt.qwen3_asr.decoder.vocab_size", vocab + 1),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" +
             std::to_string(vocab + 1) + ")"},
        {"no end token",
         {},
         drop_key("tokenizer.ggml.eos_token_id"),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        {"audio placeholder outside the vocabulary",
         {},
         set_u32("stt.qwen3_asr.audio_token_id", vocab),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: stt.qwen3_asr.audio_token_id (" + std::to_string(vocab) + ") is outside the vocabulary"},
        {"audio start id past 2^31",
         {},
         set_u32("stt.qwen3_asr.audio_start_token_id", 0x80000000u),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: stt.qwen3_asr.audio_start_token_id (-2147483648) is outside the vocabulary"},
        {"audio end id outside the vocabulary",
         {},
         set_u32("stt.qwen3_asr.audio_end_token_id", 100000),
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: stt.qwen3_asr.audio_end_token_id (100000) is outside the vocabulary"},
        {"front-end window table of another size",
         {},
         [](GgufWriter & w) { w.tensor("frontend.window", GGML_TYPE_F32, {7}, std::vector<float>(7, 1.0f)); },
         {},
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "frontend.window"},
        {"missing tensor",
         {},
         {},
         drop_tensor("enc.conv_out.weight"),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: missing tensor \"enc.conv_out.weight\""},
        {"projection of another width",
         {},
         {},
         reshape("enc.conv_out.weight", {12, 16}),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch"},
        {"bias of another type",
         {},
         {},
         retype("enc.blocks.1.attn.v.bias", GGML_TYPE_F16),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: tensor \"enc.blocks.1.attn.v.bias\" type mismatch"},
        {"no token embedding",
         {},
         {},
         drop_tensor("dec.token_embd.weight"),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"token embedding of another width",
         {},
         {},
         reshape("dec.token_embd.weight", {16, vocab}),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: dec.token_embd.weight ne[0]=16, expected 32"},
        {"token embedding of another vocabulary",
         {},
         {},
         reshape("dec.token_embd.weight", {32, vocab - 1}),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: dec.token_embd.weight ne[1]=" + std::to_string(vocab - 1) + ", expected " + std::to_string(vocab)},
        {"token embedding of rank 3",
         {},
         {},
         reshape("dec.token_embd.weight", {32, vocab, 2}),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: dec.token_embd.weight ne[2]=2, expected 1"},
        {"gate and up of different types",
         {},
         {},
         retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (1 vs 0)"},
        {"no output norm",
         {},
         {},
         drop_tensor("dec.output_norm.weight"),
         SORNAK_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: missing tensor \"dec.output_norm.weight\""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Qwen3AsrFixture f;
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys, c.tensors);
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(c.message)) << c.message;
    }
}

TEST(Qwen3AsrLoad, SessionsGetTheirCacheContextAndFlashFlags) {
    const Loaded l = load(Qwen3AsrFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    struct Case {
        const char * what;
        uint64_t struct_size;
        int32_t kv_type;
        const char * no_flash;
        int32_t n_ctx;
        ggml_type cache_type;
        bool flash;
    };
    const Case cases[] = {
        {"defaults", sizeof(sornak_session_params), 0, nullptr, 300, GGML_TYPE_F16, true},
        {"a 16-byte record has no context", 16, 1, nullptr, 0, GGML_TYPE_F32, true},
        {"SORNAK_NO_FLASH", sizeof(sornak_session_params), 2, "1", 300, GGML_TYPE_F16, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const test::ScopedEnv env("SORNAK_NO_FLASH", c.no_flash);
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.struct_size = c.struct_size;
        sp.kv_type = c.kv_type;
        sp.n_ctx = 300;
        sornak_session * raw = nullptr;
        ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &raw), SORNAK_STATUS_OK);
        const std::unique_ptr<sornak_session, test::SessionFree> session(raw);
        const auto & s = *dynamic_cast<const QwenAsrSession *>(raw);
        EXPECT_EQ(s.n_ctx, c.n_ctx);
        EXPECT_EQ(s.kv.n_ctx, 2048);
        EXPECT_EQ(s.kv.k->type, c.cache_type);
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
}  // namespace sornak::qwen3_asr
