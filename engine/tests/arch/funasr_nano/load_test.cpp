// Loading funasr_nano model files through the public load call: hyper-parameters, chat pieces,
// capabilities and context geometry, the front end, session set-up, and one refusal per broken
// key or tensor (the mended ones among them: CMVN asked for without statistics, an adaptor that
// reads another width than the encoder gives).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/funasr_nano/model.h"
#include "graph/graph_fixture.h"
#include "speech_llm/speech_llm.h"
#include "support/funasr_nano_fixture.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/small_session.h"

namespace sornak::funasr_nano {
namespace {

using test::FunAsrNanoFixture;
using test::GgufWriter;
using namespace test::edits;

using Loaded = test::LoadedModel<FunAsrNanoModel>;

// Without edits this loads the fixture as it is. `keys` changes the metadata and `tensors` the
// tensors, so a test can make the two disagree.
Loaded load(const FunAsrNanoFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<FunAsrNanoModel>(f, "funasr_nano.gguf", keys, tensors);
}

// Pins what the unchanged fixture gives, which the tests below vary one setting at a time.
TEST(FunAsrNanoLoad, DefaultFileLoadsWithItsPiecesCapabilitiesAndGeometry) {
    const FunAsrNanoFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const FunAsrNanoModel & m = l.m();
    EXPECT_EQ(m.descriptor->name, std::string("funasr_nano"));
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x8 | SORNAK_FEATURE_ITN | SORNAK_FEATURE_VOCABULARY);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_EQ(m.chat_template, "");

    const ChatPieces & c = m.chat;
    // Expected ids are looked up by piece, so they follow the fixture's vocabulary if it is
    // reordered.
    EXPECT_EQ(c.im_start, FunAsrNanoFixture::id("<|im_start|>"));
    EXPECT_EQ(c.im_end, FunAsrNanoFixture::id("<|im_end|>"));
    // The fixture gives the line feed the id of its byte value, 10. In the vocabulary its piece is
    // spelled "Ċ", the usual byte-level form.
    EXPECT_EQ(c.newline, '\n');
    EXPECT_EQ(c.system, FunAsrNanoFixture::id("system"));
    EXPECT_EQ(c.user, FunAsrNanoFixture::id("user"));
    EXPECT_EQ(c.assistant, FunAsrNanoFixture::id("assistant"));

    const FunAsrNanoHparams & hp = m.hparams;
    // 8 mel bands times 3 stacked frames; the loader refuses a file where this product and the
    // encoder's input width differ.
    EXPECT_EQ(hp.enc_d_input, 24);
    EXPECT_EQ(hp.eos_id, FunAsrNanoFixture::id("<|endoftext|>"));
    EXPECT_EQ(hp.n_vocab, FunAsrNanoFixture::tokenizer().size());
    EXPECT_TRUE(hp.use_low_frame_rate);
    // The file has three encoder blocks. The first is kept apart as encoder.first, as it reads
    // width 24 rather than 16, which leaves two here.
    EXPECT_EQ(m.weights.encoder.main.size(), 2u);
    EXPECT_EQ(m.weights.encoder.tp.size(), 2u);
    EXPECT_EQ(m.weights.adaptor.size(), 2u);
    EXPECT_EQ(m.decoder.blocks.size(), 2u);
    EXPECT_NE(m.decoder.blocks[0].gate_up, nullptr);
    EXPECT_EQ(m.decoder.head, nullptr);  // tied

    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(m.frontend.has_value());
    const FbankConfig & fc = m.frontend->config();
    EXPECT_EQ(fc.n_mels, 8);
    // At 16 kHz a window of 400 samples is 25 ms and a shift of 160 is 10 ms.
    EXPECT_EQ(fc.frame_length, 400);
    EXPECT_EQ(fc.frame_shift, 160);
    EXPECT_EQ(fc.lfr_m, 3);
    EXPECT_EQ(fc.lfr_n, 2);
    EXPECT_EQ(fc.feature_dim, 24);
    EXPECT_TRUE(fc.upscale_samples);
    EXPECT_FALSE(fc.apply_cmvn);

    sornak_capabilities caps;
    // Fills in the record's defaults before the call reads it.
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    // Of 4096 positions, 304 are held back: 48 reserved and 256 for the smallest output. The other
    // 3792 hold one audio token each, and a token covers 8 encoder frames of 2 × 160 samples, or
    // 160 ms, giving 606720 ms. The LL matters: the product passes 9.7 billion before the
    // division, beyond 32 bits.
    EXPECT_EQ(caps.max_audio_ms, (4096 - 304) * 8 * 160 * 2 * 1000LL / 16000);
    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.decoder_context, 4096);
    EXPECT_EQ(m.budget.reserved_positions, 48);
    EXPECT_EQ(m.budget.min_generation_budget, 256);
    // In spite of the field's name this is the time of one audio token: 20 ms per encoder frame
    // times 8, as the low frame rate is on.
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 160.0);
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 8 * 2 * 2);
}

TEST(FunAsrNanoLoad, VariantRateAndLongestAudioFollowTheFile) {
    struct Case {
        const char * what;
        const char * variant;
        int max_position, lfr_n, sample_rate;
        bool low_frame_rate;
        int64_t max_audio_ms;
        double ms_per_token;
    };
    // A token lasts lfr_n × 160 samples, times 8 with the low frame rate. For lfr_n 6 at 16 kHz
    // that is 60 ms, or 480 ms with it; at 8 kHz without it, 120 ms. Positions beyond 304 each
    // hold one token, so 305 gives exactly one and 304 gives a longest audio of 0, which still
    // loads.
    const Case cases[] = {
        {"own variant", "fun-asr-mlt-nano-2512", 4096, 2, 16000, true, 606720, 160.0},
        {"positions leave no audio", "", 304, 6, 16000, true, 0, 480.0},
        {"one position of audio", "", 305, 6, 16000, false, 60, 60.0},
        {"one position, low frame rate", "", 305, 6, 16000, true, 480, 480.0},
        {"the file's own rate", "", 305, 6, 8000, false, 120, 120.0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        FunAsrNanoFixture f;
        f.variant = c.variant;
        f.max_position = c.max_position;
        f.lfr_n = c.lfr_n;
        f.sample_rate = c.sample_rate;
        f.low_frame_rate = c.low_frame_rate;
        // The template is only stored: the check below expects the text back unchanged, not
        // rendered.
        const Loaded l = load(f, [](GgufWriter & w) { w.str("tokenizer.chat_template", "{{ messages }}"); });
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        // An empty variant in the file falls back to the default name.
        EXPECT_EQ(l.m().variant, c.variant[0] ? c.variant : "fun-asr-nano-2512");
        EXPECT_EQ(l.m().chat_template, "{{ messages }}");
        EXPECT_EQ(l.m().caps.max_audio_ms, c.max_audio_ms);
        EXPECT_EQ(l.m().caps.sample_rate, 16000);  // whatever the front end says
        // The file's own rate does count here: 8000 Hz doubles the 60 ms of a token to 120.
        EXPECT_DOUBLE_EQ(l.m().budget.ms_per_encoder_frame, c.ms_per_token);
    }
    // 480 ms per audio token gives twelve output tokens a second of audio, never fewer than 256.
    FunAsrNanoFixture six;
    six.lfr_n = 6;
    const Loaded geometry = load(six);
    ASSERT_EQ(geometry.status, SORNAK_STATUS_OK);
    const double ms = geometry.m().budget.ms_per_encoder_frame;
    // Ten tokens are 4.8 s of audio, and twelve output tokens a second make 57.6, cut to 57. That
    // is under the floor, so 256 applies.
    EXPECT_EQ(speech_llm::plan_decode(ms, 10, 60, 4096).budget, 256);  // g = 57
    // 125 tokens are 60 s, so 60 × 12 = 720. With the 200 prompt tokens this still fits into 4096.
    EXPECT_EQ(speech_llm::plan_decode(ms, 125, 200, 4096).budget, 720);
    // The same 720 no longer fits: 600 - 200 leaves 400.
    EXPECT_EQ(speech_llm::plan_decode(ms, 125, 200, 600).budget, 400);  // what the context leaves
    // The file may turn translation on.
    const Loaded l = load(FunAsrNanoFixture{}, [](GgufWriter & w) { w.boolean("stt.capability.translate", true); });
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    EXPECT_TRUE(l.m().caps.translate);
}

// The vocabulary with one piece renamed.
KeyEdit rename_piece(const std::string & from, const std::string & to) {
    // Captures by value, because the returned edit runs after the arguments are gone.
    return [=](GgufWriter & w) {
        // A copy, so the fixture's own tokenizer is not changed. The number of pieces and their
        // order stay the same, so the other ids and the vocabulary size remain valid and only the
        // lookup of `from` can fail.
        std::vector<std::string> t = FunAsrNanoFixture::tokenizer().pieces();
        for (std::string & p : t)
            if (p == from) p = to;
        w.strs("tokenizer.ggml.tokens", t);
    };
}

TEST(FunAsrNanoLoad, BrokenFilesAreRefusedWithTheirMessage) {
    // Taken from the tokenizer, so the expected messages and shapes follow the vocabulary when it
    // grows.
    const int32_t vocab = FunAsrNanoFixture::tokenizer().size();
    struct Case {
        const char * what;
        // Runs on the fixture before anything is written. The two edits after it are passed on to
        // load instead.
        std::function<void(FunAsrNanoFixture &)> change;
        KeyEdit keys;
        TensorEdit tensors;
        std::string message;
    };
    // Each row breaks one thing and names the message it must cause. A wrong type counts like a
    // missing key: n_blocks stored signed is refused although 3 is the right number. The
    // arithmetic checks print both sides, such as 8 × 4 = 32 against 24 for the stacked width. For
    // an adaptor head size of 4, 4 × 4 = 16 is not 32. The even-kernel message is given only up to
    // "kernel=4", which is enough for a substring match.
    const std::vector<Case> cases = {
        {"required key missing",
         {},
         drop_key("stt.funasr_nano.encoder.kernel_size"),
         {},
         "funasr_nano: required KV \"stt.funasr_nano.encoder.kernel_size\" missing or wrong type"},
        {"a count stored signed",
         {},
         set_i32("stt.funasr_nano.encoder.n_blocks", 3),
         {},
         "funasr_nano: required KV \"stt.funasr_nano.encoder.n_blocks\" missing or wrong type"},
        {"optional bool of another type",
         {},
         set_u32("stt.frontend.apply_cmvn", 0),
         {},
         "funasr_nano: optional KV \"stt.frontend.apply_cmvn\" has wrong type"},
        {"no start marker",
         {},
         rename_piece("<|im_start|>", "<|start|>"),
         {},
         "funasr_nano: chat-template piece \"<|im_start|>\" not in tokenizer"},
        {"no line-feed piece",
         {},
         rename_piece("Ċ", "newline"),
         {},
         "funasr_nano: chat-template piece \"Ċ\" not in tokenizer"},
        {"no system piece",
         {},
         rename_piece("system", "sys-tem"),
         {},
         "funasr_nano: chat-template piece \"system\" not in tokenizer"},
        {"a main stack of one layer",
         [](FunAsrNanoFixture & f) { f.enc_n_blocks = 1; },
         {},
         {},
         "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=5 — kernel must be positive and odd)"},
        {"an even kernel",
         [](FunAsrNanoFixture & f) { f.enc_kernel = 4; },
         {},
         {},
         "funasr_nano: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=4"},
        {"heads that do not divide the encoder",
         {},
         set_u32("stt.funasr_nano.encoder.n_heads", 3),
         {},
         "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
        {"stacked width",
         {},
         set_u32("stt.frontend.lfr_m", 4),
         {},
         "funasr_nano: encoder d_input (24) must equal num_mels (8) × lfr_m (4) = 32"},
        {"attention type",
         {},
         set_str("stt.funasr_nano.encoder.attention_type", "abs"),
         {},
         "funasr_nano: unsupported encoder attention type \"abs\""},
        {"adaptor heads",
         {},
         set_u32("stt.funasr_nano.adaptor.d_head", 4),
         {},
         "funasr_nano: adaptor llm_dim (32) != n_heads (4) * d_head (4)"},
        {"adaptor activation",
         {},
         set_str("stt.funasr_nano.adaptor.activation", "gelu"),
         {},
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"zero decoder heads",
         {},
         set_u32("stt.funasr_nano.decoder.n_kv_heads", 0),
         {},
         "funasr_nano: decoder hparams must be positive"},
        {"query heads not a multiple of key heads",
         {},
         set_u32("stt.funasr_nano.decoder.n_kv_heads", 3),
         {},
         "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation",
         {},
         set_str("stt.funasr_nano.decoder.activation", "gelu"),
         {},
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"untied head",
         {},
         [](GgufWriter & w) { w.boolean("stt.funasr_nano.decoder.tie_word_embeddings", false); },
         {},
         "funasr_nano: decoder.tie_word_embeddings=false is not supported"},
        {"adaptor output narrower than the decoder",
         {},
         set_u32("stt.funasr_nano.decoder.hidden_size", 48),
         {},
         "funasr_nano: adaptor.llm_dim (32) != decoder.hidden_size (48)"},
        {"adaptor reads another width than the encoder gives",
         {},
         set_u32("stt.funasr_nano.adaptor.encoder_dim", 24),
         {},
         "funasr_nano: adaptor.encoder_dim (24) != encoder.d_model (16)"},
        {"front end", {}, set_str("stt.frontend.type", "mel"), {}, "funasr_nano: unsupported frontend type \"mel\""},
        {"window", {}, set_str("stt.frontend.window", "hann"), {}, "funasr_nano: unsupported frontend window \"hann\""},
        {"normalisation",
         {},
         set_str("stt.frontend.normalize", "per_feature"),
         {},
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
         "at convert)"},
        {"filter-bank style",
         {},
         set_str("stt.frontend.fbank_style", "librosa"),
         {},
         "funasr_nano: unsupported fbank_style \"librosa\""},
        {"CMVN without statistics",
         {},
         [](GgufWriter & w) { w.boolean("stt.frontend.apply_cmvn", true); },
         {},
         "funasr_nano: stt.frontend.apply_cmvn is true but the file holds no CMVN statistics"},
        {"vocabulary of another size",
         {},
         set_u32("stt.funasr_nano.decoder.vocab_size", vocab + 1),
         {},
         "funasr_nano: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" +
             std::to_string(vocab + 1) + ")"},
        {"no end token",
         {},
         drop_key("tokenizer.ggml.eos_token_id"),
         {},
         "funasr_nano: GGUF tokenizer has no eos_token_id"},
        {"missing tensor",
         {},
         {},
         drop_tensor("enc.tp_encoders.1.attn.fsmn.weight"),
         "funasr_nano: missing tensor \"enc.tp_encoders.1.attn.fsmn.weight\""},
        {"first layer of the model width",
         {},
         {},
         reshape("enc.encoders0.0.attn.qkv.weight", {16, 48}),
         "funasr_nano: tensor \"enc.encoders0.0.attn.qkv.weight\" shape mismatch"},
        {"FSMN kernel quantised",
         {},
         {},
         retype("enc.encoders.0.attn.fsmn.weight", GGML_TYPE_BF16),
         "funasr_nano: tensor \"enc.encoders.0.attn.fsmn.weight\" type mismatch"},
        {"adaptor bias of another type",
         {},
         {},
         retype("adaptor.blocks.1.attn.v.bias", GGML_TYPE_F16),
         "funasr_nano: tensor \"adaptor.blocks.1.attn.v.bias\" type mismatch"},
        {"no token embedding",
         {},
         {},
         drop_tensor("dec.token_embd.weight"),
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"token embedding of another width",
         {},
         {},
         reshape("dec.token_embd.weight", {16, vocab}),
         "funasr_nano: dec.token_embd.weight ne[0]=16, expected 32"},
        {"token embedding of another vocabulary",
         {},
         {},
         reshape("dec.token_embd.weight", {32, vocab - 1}),
         "funasr_nano: dec.token_embd.weight ne[1]=" + std::to_string(vocab - 1) + ", expected " +
             std::to_string(vocab)},
        {"gate and up of different types",
         {},
         {},
         retype("dec.layers.1.ffn.gate.weight", GGML_TYPE_F16),
         "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
        {"decoder layers under another name",
         {},
         {},
         [](test::FixtureTensor & t) {
             // rfind with start 0 tests for a prefix. "dec.layers." has 11 characters, so
             // dec.layers.0.norm_attn.weight becomes dec.blocks.0.norm_attn.weight, and the first
             // decoder tensor looked up is reported missing.
             if (t.name.rfind("dec.layers.", 0) == 0) t.name.replace(0, 11, "dec.blocks.");
             return true;
         },
         "funasr_nano: missing tensor \"dec.layers.0.norm_attn.weight\""},
        {"zero hop",
         {},
         set_u32("stt.frontend.hop_length", 0),
         {},
         "funasr_nano: frontend dimensions must be positive"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        FunAsrNanoFixture f;
        // Most rows leave `change` empty, and calling an empty std::function throws.
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // All refusals share this status, so only the message shows that the intended check fired
        // and not another one.
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // A failed load must not hand out a half-built model.
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(c.message)) << c.message;
    }
}

// Matrices of another type and an embedding of any type load; tp_blocks 0 is a stack of none.
TEST(FunAsrNanoLoad, OtherWeightTypesAndAnEmptyTpStackLoad) {
    // The counterpart of the refusals: types that differ from the default but are accepted.
    FunAsrNanoFixture f;
    f.enc_tp_blocks = 0;
    f.matrix = GGML_TYPE_BF16;
    // F16 is accepted for convolution kernels, while the table above shows BF16 refused for an
    // FSMN kernel.
    f.conv = GGML_TYPE_F16;
    // Q4_0 packs weights in blocks of 32, and an embedding row is exactly 32 wide, so each row
    // fills one block. A narrower fixture could not use this type.
    const Loaded l = load(f, {}, retype("dec.token_embd.weight", GGML_TYPE_Q4_0));
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // With tp_blocks 0 the stack is empty and its tensors are not asked for.
    EXPECT_TRUE(l.m().weights.encoder.tp.empty());
    EXPECT_EQ(l.m().weights.token_embd->type, GGML_TYPE_Q4_0);
    // One matrix and one kernel are looked at to show that each kept the file's type and was not
    // converted on loading.
    EXPECT_EQ(l.m().weights.encoder.first.qkv_w->type, GGML_TYPE_BF16);
    EXPECT_EQ(l.m().weights.encoder.first.fsmn->type, GGML_TYPE_F16);
}

TEST(FunAsrNanoLoad, SessionsGetTheirCacheContextAndFlashFlags) {
    // One model serves all the sessions below, so it has to outlive each of them.
    const Loaded l = load(FunAsrNanoFixture{});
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
    // The numbers differ from those of kv_init: here 1 asks for F32, while 0 and 2 both give F16.
    // In the 16-byte row kv_type still lies inside the record and is obeyed, but n_ctx lies beyond
    // it, so the 300 set below is ignored and the session reports 0.
    const Case cases[] = {
        {"defaults", sizeof(sornak_session_params), 0, nullptr, 300, GGML_TYPE_F16, true},
        {"a 16-byte record has no context", 16, 1, nullptr, 0, GGML_TYPE_F32, true},
        {"SORNAK_NO_FLASH", sizeof(sornak_session_params), 2, "1", 300, GGML_TYPE_F16, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the session is created and kept for the whole case, because the session takes
        // its flash flag from it.
        const test::ScopedEnv env("SORNAK_NO_FLASH", c.no_flash);
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        // Comes after the init call, which fills in the full size and would overwrite this one.
        sp.struct_size = c.struct_size;
        sp.kv_type = c.kv_type;
        sp.n_ctx = 300;
        sornak_session * raw = nullptr;
        ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &raw), SORNAK_STATUS_OK);
        // Takes ownership at once, so a failing check further down still frees the session. Being
        // declared inside the loop, it goes before the model does.
        const std::unique_ptr<sornak_session, test::SessionFree> session(raw);
        const auto & s = *dynamic_cast<const FunAsrNanoSession *>(raw);
        EXPECT_EQ(s.n_ctx, c.n_ctx);
        // The cache has 2048 positions in all three cases, whether the session's n_ctx is 300 or
        // 0.
        EXPECT_EQ(s.kv.n_ctx, 2048);
        EXPECT_EQ(s.kv.k->type, c.cache_type);
        EXPECT_EQ(s.flash_decoder, c.flash);
        // The batched cache is not allocated with the session, so code that uses it has to set it
        // up first.
        EXPECT_EQ(s.kv_batched.k, nullptr);
    }
    sornak_session * raw = nullptr;
    // A plain sornak_model, not a FunAsrNanoModel. Called directly, init_context has to notice the
    // wrong type, refuse it and leave `raw` null.
    sornak_model other;
    EXPECT_EQ(init_context(&other, nullptr, &raw), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace sornak::funasr_nano
