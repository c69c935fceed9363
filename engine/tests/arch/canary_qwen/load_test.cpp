// Loading canary_qwen model files through the public load call: hyper-parameters, capabilities and
// decoding budget, the chat prompt encoded at load, the packed and promoted weights, session
// set-up, and one refusal per broken key or tensor.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/canary_qwen/model.h"
#include "core/switches.h"
#include "support/canary_qwen_fixture.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/scripted_arch.h"

namespace sornak::canary_qwen {
namespace {

using test::CanaryQwenFixture;
using test::CanaryQwenIds;
using test::FixtureTensor;
using test::GgufWriter;
using namespace test::edits;

using Loaded = test::LoadedModel<CanaryQwenModel>;

// Both edits default to empty, so a plain load(f) tests the fixture unchanged. The load's status
// is returned and not asserted here, because the refusal cases need the failed result with its log
// while the other tests assert success themselves.
Loaded load(const CanaryQwenFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<CanaryQwenModel>(f, "canary_qwen.gguf", keys, tensors);
}

// Gives one id per char, which equals the tokenizer's output only for text that no merge joins.
// Keep the text ASCII: where char is signed, a byte above 127 would turn into a negative id.
std::vector<int32_t> bytes_of(const std::string & text) { return {text.begin(), text.end()}; }

// Takes the first list by value and appends to that copy, so calls can be nested and the caller's
// list stays as it was.
std::vector<int32_t> joined(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CanaryQwenLoad, DefaultFileLoadsWithCapabilitiesBudgetAndChatPrompt) {
    const CanaryQwenFixture f;
    const Loaded l = load(f);
    // ASSERT and not EXPECT: everything below reads the loaded model, which a refused file does
    // not give.
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const CanaryQwenModel & m = l.m();
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    EXPECT_EQ(m.features, 0x8);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_GT(m.load_us, 0);
    EXPECT_TRUE(m.frontend.has_value());

    sornak_capabilities caps;
    // The struct goes through its init call before the getter is handed its address; the session
    // parameters further down follow the same order.
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_NONE);
    // The audio may fill the positions but the prompt's 32 and the output's 256.
    EXPECT_EQ(caps.max_audio_ms, 8ull * (8192 - 288) * 160 * 1000 / 16000);

    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.second_flag, 0);
    // The audio limit above rests on these three budget values: 8192 − 32 − 256 leaves 7904
    // positions, and at 80 ms each that is 632320 ms.
    EXPECT_EQ(m.budget.decoder_context, 8192);
    EXPECT_EQ(m.budget.reserved_positions, 32);
    EXPECT_EQ(m.budget.min_generation_budget, 256);
    // One encoder frame covers 8 mel hops of 160 samples: 1280 samples at 16 kHz are 80 ms.
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 80.0);
    // The product is 64 elements per position. The 8 is the head width, the hidden size of 32
    // shared by 4 heads.
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 2 * 8 * 2);

    const CanaryQwenHParams & hp = m.hparams;
    EXPECT_EQ(hp.output_dim, 32);
    // The count is 264 in this fixture, so valid ids run from 0 to 263. The refusal table relies
    // on that bound.
    EXPECT_EQ(hp.n_tokens, CanaryQwenIds::kCount);
    EXPECT_EQ(hp.eos_id, CanaryQwenIds::kEndOfText);
    // A bos_id of -1 does not stop the load, whereas a file without an eos id is refused.
    EXPECT_EQ(hp.bos_id, -1);
    EXPECT_EQ(hp.audio_locator_id, CanaryQwenIds::kAudio);
    EXPECT_EQ(m.chat_ids.im_start, CanaryQwenIds::kImStart);
    EXPECT_EQ(m.chat_ids.im_end, CanaryQwenIds::kImEnd);
    EXPECT_EQ(m.chat_ids.user, CanaryQwenIds::kUser);
    EXPECT_EQ(m.chat_ids.assistant, CanaryQwenIds::kAssistant);
    // Byte-level ids are the byte values; "user" is the one word the merges build.
    EXPECT_EQ(m.prefix_ids,
              joined({CanaryQwenIds::kImStart, CanaryQwenIds::kUser}, bytes_of("\nTranscribe the following: ")));
    // The vocabulary has a single "assistant" piece, whose id is checked above, yet the suffix
    // spells the word as nine byte ids because no merge builds it. Encoding the template therefore
    // gives a different result from looking the piece up.
    EXPECT_EQ(m.suffix_ids,
              joined(joined({CanaryQwenIds::kImEnd, '\n', CanaryQwenIds::kImStart}, bytes_of("assistant")), {'\n'}));
    // The size is asserted first because the loop below would pass without checking anything on an
    // empty list.
    ASSERT_EQ(m.weights.blocks.size(), 2u);
    for (const DecoderBlockWeights & b : m.weights.blocks) {
        ASSERT_NE(b.lm.gate_up, nullptr);
        EXPECT_EQ(b.lm.gate_up->ne[0], 32);
        // The gate and up matrices, 48 rows each, lie in one tensor of 96 rows. The first
        // dimension, ggml's innermost, stays at the hidden size of 32.
        EXPECT_EQ(b.lm.gate_up->ne[1], 2 * 48);
    }
    EXPECT_NE(m.weights.encoder.blocks[0].layer.bn_scale, nullptr);
}

// Each row edits one key of a fresh default file and must still load. Its check then looks at the
// one value the edit should have changed, or should have left at its fallback.
TEST(CanaryQwenLoad, FileValuesThatLoad) {
    struct Case {
        const char * label;
        KeyEdit keys;
        // The check receives the whole load result and not just the model, so a row can also test
        // what was logged.
        std::function<void(const Loaded &)> check;
    };
    // The audio rows use the default file's arithmetic. With 288 positions the 32 + 256 reserved
    // ones take everything and the limit is 0; with 2336, 2048 are left, and 2048 × 80 ms = 163840
    // ms. For output_dim, an INT32 of 7 is ignored: had it been read, the value would be 7 and not
    // the hidden size of 32.
    const Case cases[] = {
        {"variant from the file", set_str("stt.variant", "canary-qwen-tiny"),
         [](const Loaded & l) { EXPECT_EQ(l.m().variant, "canary-qwen-tiny"); }},
        {"no output_dim: the hidden size, silently", drop_key("stt.canary_qwen.perception.output_dim"),
         [](const Loaded & l) {
             EXPECT_EQ(l.m().hparams.output_dim, 32);
             // The fallback must stay silent, so not even the key's name may turn up in the log.
             EXPECT_FALSE(l.logged("output_dim"));
         }},
        {"output_dim of another type: the hidden size", set_i32("stt.canary_qwen.perception.output_dim", 7),
         [](const Loaded & l) { EXPECT_EQ(l.m().hparams.output_dim, 32); }},
        {"locator id as UINT32", set_u32("stt.canary_qwen.perception.audio_locator_id", 5),
         [](const Loaded & l) { EXPECT_EQ(l.m().hparams.audio_locator_id, 5); }},
        {"288 positions leave no audio", set_u32("stt.canary_qwen.decoder.max_position_embeddings", 288),
         [](const Loaded & l) { EXPECT_EQ(l.m().caps.max_audio_ms, 0u); }},
        {"2336 positions", set_u32("stt.canary_qwen.decoder.max_position_embeddings", 2336),
         [](const Loaded & l) { EXPECT_EQ(l.m().caps.max_audio_ms, 163840u); }},
        {"translate capability from the file", [](GgufWriter & w) { w.boolean("stt.capability.translate", true); },
         [](const Loaded & l) { EXPECT_TRUE(l.m().caps.translate); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        // The fixture is built anew for each row, so no edit carries over to the next one.
        const Loaded l = load(CanaryQwenFixture{}, c.keys);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        c.check(l);
    }
}

// Each row breaks one thing, in the keys or in the tensors, and names the reason expected in the
// log. As the rows share one status, the message is what proves that the intended check refused
// the file and not some other one.
TEST(CanaryQwenLoad, BrokenFilesAreRefusedWithTheirReason) {
    struct Case {
        const char * label;
        KeyEdit keys;
        TensorEdit tensors;
        sornak_status status;
        // Text to look for in the log. The rows with a wrong tensor type or shape give just the
        // tensor's name, which leaves the rest of that wording open.
        std::string message;
    };
    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.";
    // Builds a key edit that swaps one vocabulary piece. The list keeps its 264 entries, so the
    // size check still passes and the load gets as far as looking up the missing piece.
    const auto rename_piece = [](int32_t id, const char * piece) {
        // Captures by value because the returned edit runs long after this call has ended. The
        // piece is kept as a pointer, so pass a string literal or something else that lives as
        // long as the table.
        return [=](GgufWriter & w) {
            std::vector<std::string> v = CanaryQwenFixture::vocabulary();
            v[static_cast<size_t>(id)] = piece;
            w.strs("tokenizer.ggml.tokens", v);
        };
    };
    const sornak_status bad = SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Several rows sit next to a limit. Locator 264 is one past the last id, 263. Four heads do
    // not divide by 3 KV heads, and 4 heads of width 4 give 16 where the hidden size is 32. A
    // window of 1024 is longer than the FFT of 512.
    const Case cases[] = {
        {"subsampling 4",
         set_u32("stt.canary_qwen.encoder.subsampling_factor", 4),
         {},
         bad,
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"80 mels",
         set_u32("stt.frontend.num_mels", 80),
         {},
         bad,
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        {"vocabulary size",
         set_u32("stt.canary_qwen.decoder.vocab_size", 300),
         {},
         bad,
         "canary_qwen: tokenizer vocab (264) != decoder vocab_size (300)"},
        {"no eos", drop_key("tokenizer.ggml.eos_token_id"), {}, bad, "canary_qwen: GGUF tokenizer has no eos_token_id"},
        {"no <|im_end|>",
         rename_piece(CanaryQwenIds::kImEnd, "<|im_fin|>"),
         {},
         bad,
         "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"no assistant",
         rename_piece(CanaryQwenIds::kAssistant, "helper"),
         {},
         bad,
         "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
        {"no merges",
         drop_key("tokenizer.ggml.merges"),
         {},
         bad,
         "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time"},
        {"output_dim",
         set_u32("stt.canary_qwen.perception.output_dim", 16),
         {},
         bad,
         "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding stream"},
        {"no locator",
         drop_key("stt.canary_qwen.perception.audio_locator_id"),
         {},
         bad,
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"locator as a string",
         set_str("stt.canary_qwen.perception.audio_locator_id", "7"),
         {},
         bad,
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"negative locator",
         set_i32("stt.canary_qwen.perception.audio_locator_id", -1),
         {},
         bad,
         "canary_qwen: audio_locator_id must be >= 0"},
        {"locator past the vocabulary",
         set_i32("stt.canary_qwen.perception.audio_locator_id", 264),
         {},
         bad,
         "canary_qwen: audio_locator_id (264) is outside the vocabulary (264 tokens)"},
        {"kv heads",
         set_u32("stt.canary_qwen.decoder.n_kv_heads", 3),
         {},
         bad,
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
        {"head width",
         set_u32("stt.canary_qwen.decoder.head_dim", 4),
         {},
         bad,
         "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
        {"untied head",
         [](GgufWriter & w) { w.boolean("stt.canary_qwen.decoder.tie_word_embeddings", false); },
         {},
         bad,
         "canary_qwen: untied output head (stt.canary_qwen.decoder.tie_word_embeddings false) is not supported"},
        {"tie flag as a string",
         set_str("stt.canary_qwen.decoder.tie_word_embeddings", "yes"),
         {},
         bad,
         "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
        {"no rope theta",
         drop_key("stt.canary_qwen.decoder.rope_theta"),
         {},
         bad,
         "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
        {"no pad mode",
         drop_key("stt.frontend.pad_mode"),
         {},
         bad,
         "canary_qwen: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
        {"encoder layers as INT32",
         set_i32("stt.canary_qwen.encoder.n_layers", 1),
         {},
         bad,
         "canary_qwen: required KV \"stt.canary_qwen.encoder.n_layers\" missing or wrong type"},
        {"zero hop",
         set_u32("stt.frontend.hop_length", 0),
         {},
         bad,
         "canary_qwen: frontend dimensions must be positive"},
        {"window past the FFT",
         set_u32("stt.frontend.win_length", 1024),
         {},
         bad,
         "canary_qwen: frontend win_length (1024) > n_fft (512)"},
        {"empty mel band", set_f32("stt.frontend.f_max", 0.0f), {}, bad, "canary_qwen: frontend mel band invalid"},
        {"missing up matrix",
         {},
         drop_tensor("dec.blocks.1.ffn.up.weight"),
         bad,
         "canary_qwen: missing tensor \"dec.blocks.1.ffn.up.weight\""},
        {"missing projection bias",
         {},
         drop_tensor("enc.proj.bias"),
         bad,
         "canary_qwen: missing tensor \"enc.proj.bias\""},
        {"norm of the wrong type", {}, retype("dec.output_norm.weight", GGML_TYPE_F16), bad, "dec.output_norm.weight"},
        {"k projection of the wrong width",
         {},
         reshape("dec.blocks.0.attn.k.weight", {32, 32}),
         bad,
         "dec.blocks.0.attn.k.weight"},
        {"filter bank of the wrong size",
         [](GgufWriter & w) { w.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {10}, std::vector<float>(10, 0.1f)); },
         {},
         bad,
         "frontend.mel_filterbank"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const Loaded l = load(CanaryQwenFixture{}, c.keys, c.tensors);
        // EXPECT lets the remaining checks and rows run, so one failure still shows the status,
        // the model pointer and the log together.
        EXPECT_EQ(l.status, c.status);
        // A refused load must not hand out a half-built model.
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.logged(c.message)) << "expected: " << c.message;
    }
}

TEST(CanaryQwenLoad, PromotionsWidenF16ConvolutionsAndBf16Matrices) {
    CanaryQwenFixture f;
    // The types are set before load() writes the file. Changing the fixture afterwards would not
    // reach the model.
    f.types.conv = GGML_TYPE_F16;
    f.lm_matrix = GGML_TYPE_BF16;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const CanaryQwenModel & m = l.m();
    const ConformerBlockWeights & b = m.weights.encoder.blocks[0].layer;
    // These three kernels account for the count of 3 in the log line checked below.
    for (const ggml_tensor * t : {b.pointwise1_w, b.depthwise_w, b.pointwise2_w}) EXPECT_EQ(t->type, GGML_TYPE_F32);
    EXPECT_EQ(m.weights.token_embd->type, GGML_TYPE_F32);
    EXPECT_EQ(m.weights.blocks[1].lm.down->type, GGML_TYPE_F32);
    EXPECT_EQ(m.weights.blocks[1].lm.gate_up->type, GGML_TYPE_F32);  // packed from the widened copies
    EXPECT_TRUE(l.logged("canary_qwen: promoted 3 F16 conv weights to F32"));
    EXPECT_TRUE(l.logged("canary_qwen: promoted 15 BF16 linear weights to F32 for CPU backend"));
    // The widened copies hold the file's values.
    const std::vector<float> want = f.values("dec.blocks.1.ffn.down.weight");
    std::vector<float> got(want.size());
    // Reads through the backend and not through the tensor's data pointer. The size is in bytes
    // and counts four per element, which is right only because the matrix is now F32.
    ggml_backend_tensor_get(m.weights.blocks[1].lm.down, got.data(), 0, got.size() * sizeof(float));
    // The file stored these values as BF16, whose 8 significant bits leave a relative error below
    // 1%. The small absolute term covers values at or near zero.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-2f * std::abs(want[i]) + 1e-6f);
}

TEST(CanaryQwenLoad, SessionsStartWithTheirCacheAndFlashFlags) {
    const Loaded l = load(CanaryQwenFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_threads = 3;
    sp.kv_type = SORNAK_KV_F32;
    // A context limit below the cache's first size, so that the two can be told apart below.
    sp.n_ctx = 700;
    sornak_session * s = nullptr;
    ASSERT_EQ(init_context(l.model.get(), &sp, &s), SORNAK_STATUS_OK);
    // Takes ownership at once, so a failing ASSERT further down still frees the session.
    std::unique_ptr<sornak_session, test::SessionFree> session(s);
    const auto * cs = dynamic_cast<CanaryQwenSession *>(s);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->n_threads, 3);
    EXPECT_EQ(cs->n_ctx, 700);
    // The limit of 700 is kept as asked, but does not shrink the cache, which starts with 2048
    // positions.
    EXPECT_EQ(cs->kv.n_ctx, 2048);
    EXPECT_EQ(cs->kv.k->type, GGML_TYPE_F32);
    // The batched cache is not allocated with the session.
    EXPECT_EQ(cs->kv_batched.k, nullptr);
    // Reads the same switches as the session, so the test holds in whatever environment it runs.
    const bool forced = env_truthy("SORNAK_FORCE_FLASH"), off = env_truthy("SORNAK_NO_FLASH");
    EXPECT_EQ(cs->flash_encoder, forced);
    // With neither switch set, the encoder runs without flash and the decoder with it.
    // SORNAK_NO_FLASH alone turns the decoder's off too; if both are set, forcing wins and both
    // flags are true.
    EXPECT_EQ(cs->flash_decoder, forced || !off);

    auto scripted = test::load_scripted_model();
    sornak_session * other = nullptr;
    // A model of another architecture must be turned away with a status before it is used as a
    // canary_qwen one.
    EXPECT_EQ(init_context(scripted.get(), &sp, &other), SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak::canary_qwen
