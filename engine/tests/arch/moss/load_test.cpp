// Loading moss model files through the public load call: hyper-parameters, capabilities and the
// vocabulary feature, context geometry, session set-up, and one refusal per broken key or tensor
// (the mended ones among them: sizes, rates and prompt ids out of range, a front end and encoder
// that count other mel rows, an adaptor narrower than its merged frames, an odd head width).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/moss/model.h"
#include "graph/graph_fixture.h"
#include "support/gguf_edits.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/moss_fixture.h"
#include "support/small_session.h"

namespace sornak::moss {
namespace {

using test::GgufWriter;
using test::MossFixture;
using namespace test::edits;

using Loaded = test::LoadedModel<MossModel>;

// Writes the fixture's model file, with the given edits applied, and loads it as a MossModel;
// called with the fixture alone it gives the plain file. The fixture is taken const, so a test
// that wants another geometry or variant sets the fixture's fields before this call. The result
// carries the status, the model and the captured log together, which lets the refusal test below
// check all three from one load.
Loaded load(const MossFixture & f, const KeyEdit & keys = {}, const TensorEdit & tensors = {}) {
    return test::load_fixture<MossModel>(f, "moss.gguf", keys, tensors);
}

// The later tests break or vary one thing against this plain file, so its values are the baseline
// for their numbers. When the fixture changes, this test fails first and shows which expectation
// moved.
TEST(MossLoad, DefaultFileLoadsWithItsCapabilitiesAndGeometry) {
    const Loaded l = load(MossFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const MossModel & m = l.m();
    EXPECT_EQ(m.variant, "moss-transcribe-diarize");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(SORNAK_ROLE_ASR));
    // The whole mask is compared, not single bits, so a feature that is switched on by mistake
    // fails here just like one that is lost.
    EXPECT_EQ(m.features, 0x8 | SORNAK_FEATURE_DIARIZATION | SORNAK_FEATURE_VOCABULARY);
    EXPECT_EQ(m.primary_backend, m.backends.primary);
    EXPECT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.chat_template, "");

    const HParams & hp = m.hparams;
    // Token ids are looked up in the fixture's tokenizer instead of being written as literals, so
    // reordering its vocabulary does not break these checks.
    EXPECT_EQ(hp.eos_id, MossFixture::id("<|endoftext|>"));
    EXPECT_EQ(hp.n_vocab, MossFixture::tokenizer().size());
    EXPECT_EQ(hp.audio_token_id, MossFixture::id("<|audio|>"));
    EXPECT_EQ(hp.prompt_prefix, MossFixture::prefix_tokens());
    EXPECT_EQ(hp.prompt_suffix, MossFixture::suffix_tokens());
    EXPECT_EQ(hp.instruction_head, MossFixture::instruction_head());
    EXPECT_EQ(hp.prompt_instruction, MossFixture::kInstruction);
    // The fixture's digit ids equal the character codes, so the id for zero is '0', that is 48.
    // The refusal test builds its own digit list on the same rule.
    EXPECT_EQ(hp.digit_tokens.front(), '0');
    // This rate and the frame length checked in the budget below describe the same thing: one
    // merged encoder frame lasts 80 ms, and 1000 / 80 gives 12.5 audio tokens a second. Changing
    // the hop, the stride or the merge size in the fixture means changing both.
    EXPECT_FLOAT_EQ(hp.audio_tokens_per_second, 12.5f);
    EXPECT_TRUE(hp.enable_time_marker);
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.mel_norm, "slaney");
    EXPECT_TRUE(hp.center);
    // 12800 samples are 0.8 s at 16 kHz. With a hop of 160 that makes 80 mel frames, halved to 40
    // encoder positions and merged by 4 into 10 audio embeddings per chunk.
    EXPECT_EQ(hp.n_samples, 12800);
    EXPECT_EQ(m.frontend->config().window, "hann_periodic");
    EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
    EXPECT_FLOAT_EQ(m.frontend->config().global_log_mel_max, 1.5f);
    EXPECT_EQ(m.weights.enc_blocks.size(), 2u);
    EXPECT_EQ(m.weights.enc_blocks[0].k_b, nullptr);  // no key bias
    EXPECT_NE(m.decoder.blocks[1].gate_up, nullptr);
    EXPECT_EQ(m.decoder.head, nullptr);  // tied

    sornak_capabilities caps;
    // caps is an uninitialised local, so the init call has to come before the query.
    sornak_capabilities_init(&caps);
    ASSERT_EQ(sornak_model_get_capabilities(l.model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.n_languages, 0);
    EXPECT_EQ(m.budget.filled, 1);
    EXPECT_EQ(m.budget.decoder_context, 4096);
    // Positions held back for the fixed prompt tokens around the audio, 15 in total. Longer prompt
    // token lists in the fixture raise this number.
    EXPECT_EQ(m.budget.reserved_positions, 3 + 12);
    EXPECT_EQ(m.budget.min_generation_budget, 256);
    EXPECT_DOUBLE_EQ(m.budget.ms_per_encoder_frame, 80.0);  // 160 × 2 × 4 × 1000 / 16000
    // The product is 64 cached elements for one position. Keys and values both grow with the
    // layers, the key heads and the head width, so a change to one of these in the fixture's
    // decoder changes the figure.
    EXPECT_EQ(m.budget.kv_elements_per_position, 2 * 8 * 2 * 2);
}

// Each row is a file that must still load, with one expectation about what the loader made of the
// changed key. A missing optional key has to end in its default and a present one in the value
// from the file.
TEST(MossLoad, VariantAndOptionalKeysFollowTheFile) {
    struct Case {
        const char * what;
        const char * variant;
        KeyEdit keys;
        // Runs on the loaded model after the status check, so a row can look at whichever field
        // its edit affects without a column for every field.
        std::function<void(const MossModel &)> check;
    };
    // The defaults are pinned by dropping the key: without a chunk length the model falls back to
    // 30 s, and 30 × 16000 gives the 480000 samples expected below. A missing marker switch counts
    // as on.
    const Case cases[] = {
        {"own variant", "moss-small", {}, [](const MossModel & m) { EXPECT_EQ(m.variant, "moss-small"); }},
        {"empty variant", "", set_str("stt.variant", ""),
         [](const MossModel & m) { EXPECT_EQ(m.variant, "moss-transcribe-diarize"); }},
        {"chat template kept", "", set_str("tokenizer.chat_template", "{{ x }}"),
         [](const MossModel & m) { EXPECT_EQ(m.chat_template, "{{ x }}"); }},
        {"time markers off", "",
         [](GgufWriter & w) { w.boolean("stt.moss.enable_time_marker", false); },
         [](const MossModel & m) { EXPECT_FALSE(m.hparams.enable_time_marker); }},
        // With the markers off their rate and interval are not read by any run.
        {"time markers off with a zero rate", "",
         [](GgufWriter & w) {
             // The switch decides whether the range checks apply. The same zero rate and zero
             // interval are refused in BrokenFilesAreRefusedWithTheirMessage, where the markers
             // stay on, so dropping this line would turn the row into a load error.
             w.boolean("stt.moss.enable_time_marker", false);
             // The writer's setters can be chained. The value types matter: the rate is stored as
             // f32 and the interval as u32, because the loader compares key types and does not
             // convert them.
             w.f32("stt.moss.audio_tokens_per_second", 0.0f).u32("stt.moss.time_marker_every_seconds", 0);
         },
         [](const MossModel & m) { EXPECT_EQ(m.hparams.time_marker_every_seconds, 0); }},
        {"no chunk length: 30 s chunks", "", drop_key("stt.frontend.n_samples"),
         [](const MossModel & m) { EXPECT_EQ(chunk_samples(m.hparams), 480000); }},
        {"no time marker switch: on", "", drop_key("stt.moss.enable_time_marker"),
         [](const MossModel & m) { EXPECT_TRUE(m.hparams.enable_time_marker); }},
        {"capability flags", "", [](GgufWriter & w) { w.boolean("stt.capability.streaming", true); },
         [](const MossModel & m) { EXPECT_TRUE(m.caps.streaming); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each row keeps one row's variant from reaching the next.
        MossFixture f;
        f.variant = c.variant;
        const Loaded l = load(f, c.keys);
        // The check needs a model, so a failed load ends the test here and the remaining rows do
        // not run.
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        c.check(l.m());
    }
}

// The vocabulary feature needs the instruction, framed by its head and tail, to encode to the
// suffix exactly.
TEST(MossLoad, TheVocabularyFeatureNeedsTheInstructionToMatchTheSuffix) {
    // A copy of the right suffix with a single id replaced, so the length still matches and only a
    // comparison id by id can notice the difference. The replacement comes from the tokenizer
    // because an id outside the vocabulary would make the load fail before the feature is decided.
    std::vector<int32_t> one_off = MossFixture::suffix_tokens();
    one_off[5] = MossFixture::id("Ġspeakers");
    struct Case {
        const char * what;
        KeyEdit keys;
        bool vocabulary;
        // The instruction text the model should hold, kept apart from the feature bit because the
        // two can differ: the text may be present while the feature is off.
        std::string instruction;
    };
    // Two kinds of failure are told apart. If the text or the tail is missing, or the tail has the
    // wrong type, the instruction ends up empty. If everything is present but encodes to other
    // ids, the text is kept and only the feature is lost. Neither kind refuses the file, unlike a
    // wrong type for the marker switch.
    const Case cases[] = {
        {"identical", {}, true, MossFixture::kInstruction},
        {"head without tail", drop_key("stt.moss.prompt_instruction_tail_tokens"), false, ""},
        {"tail of another type", set_str("stt.moss.prompt_instruction_tail_tokens", "x"), false, ""},
        {"one id differs", set_i32s("stt.moss.prompt_suffix_tokens", one_off), false, MossFixture::kInstruction},
        {"no instruction text", drop_key("stt.moss.prompt_instruction"), false, ""},
        {"another instruction", set_str("stt.moss.prompt_instruction", "Transcribe"), false, "Transcribe"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(MossFixture{}, c.keys);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        // The masked value is turned into a bool first; the raw bit would not compare equal to
        // true unless it happened to be 1.
        EXPECT_EQ((l.m().features & SORNAK_FEATURE_VOCABULARY) != 0, c.vocabulary);
        EXPECT_EQ(l.m().hparams.prompt_instruction, c.instruction);
        // Diarization does not depend on the instruction, so it must survive each of these edits.
        EXPECT_TRUE(l.m().features & SORNAK_FEATURE_DIARIZATION);
    }
}

// Returns the list with one entry replaced. The list is taken by value, so the caller's copy stays
// as it was. There is no bounds check, so the index must lie inside the list. For example,
// ids_with(digits, 9, 1 << 20) keeps ten entries and changes only the last to 1048576.
std::vector<int32_t> ids_with(std::vector<int32_t> ids, size_t at, int32_t id) {
    ids[at] = id;
    return ids;
}

// Each row must fail with the same status, so the logged message is what proves that the intended
// check fired and not an earlier one. A new row therefore has to pass the checks that run before
// its own.
TEST(MossLoad, BrokenFilesAreRefusedWithTheirMessage) {
    // Valid ids run from 0 to vocab - 1, which makes vocab itself the smallest id that must be
    // refused.
    const int32_t vocab = MossFixture::tokenizer().size();
    // A valid list to start from: with ten entries the count check passes, and the row that spoils
    // the last entry reaches the vocabulary check.
    const std::vector<int32_t> digits = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    struct Case {
        const char * what;
        // Changes the fixture before the file is written, for geometry that takes more than one
        // key. Rows that need only a key or a tensor leave it empty.
        std::function<void(MossFixture &)> change;
        KeyEdit keys;
        TensorEdit tensors;
        // A std::string and not a plain literal, since several messages contain the vocabulary
        // size, known only at run time. Some rows give just part of the line, such as the tensor
        // name alone for the window table.
        std::string message;
    };
    // Counts are stored as u32 but reported as signed 32-bit values, so 0x80000000 appears as
    // -2147483648 and 0xFFFFFFFF as -1; the lower bound of 1 catches them. The upper bounds are
    // 2^30 - 1 for encoder positions and 2^24 for decoder positions, where 1 << 25 = 33554432 is
    // too large. The nan row matters because a NaN fails every ordered comparison, so a test
    // written only as "too small or too large" would let it through.
    const std::vector<Case> cases = {
        {"required key missing", {}, drop_key("stt.moss.encoder.max_source_positions"), {},
         "moss: required KV \"stt.moss.encoder.max_source_positions\" missing or wrong type"},
        {"required key of another type", {}, set_i32("stt.frontend.hop_length", 160), {},
         "moss: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {"optional bool of another type", {}, set_u32("stt.moss.enable_time_marker", 1), {},
         "moss: optional KV \"stt.moss.enable_time_marker\" has wrong type"},
        {"optional count of another type", {}, set_i32("stt.frontend.n_samples", 12800), {},
         "moss: \"stt.frontend.n_samples\" has wrong type"},
        {"no prefix tokens", {}, drop_key("stt.moss.prompt_prefix_tokens"), {},
         "moss: missing required KV stt.moss.prompt_prefix_tokens"},
        {"suffix tokens of another type", {}, set_str("stt.moss.prompt_suffix_tokens", "x"), {},
         "moss: KV stt.moss.prompt_suffix_tokens has wrong type (want i32 array)"},
        {"empty digit tokens", {}, set_i32s("stt.moss.digit_tokens", {}), {},
         "moss: KV stt.moss.digit_tokens is an empty array"},
        {"nine digit tokens", {}, set_i32s("stt.moss.digit_tokens", {'0', '1', '2', '3', '4', '5', '6', '7', '8'}), {},
         "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        // The digit count comes before every front-end key.
        {"nine digit tokens and no front end", {},
         [](GgufWriter & w) {
             // This file has two faults, and only the message about the digits is accepted.
             // Reading the front end first would report the missing type instead and fail the row.
             w.i32s("stt.moss.digit_tokens", {'0', '1', '2', '3', '4', '5', '6', '7', '8'});
             w.remove("stt.frontend.type");
         },
         {}, "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {"zero encoder width", {}, set_u32("stt.moss.encoder.n_heads", 0), {},
         "moss: encoder hparams must be positive"},
        {"heads that do not divide the encoder", {}, set_u32("stt.moss.encoder.n_heads", 3), {},
         "moss: encoder d_model (32) not divisible by n_heads (3)"},
        {"encoder activation", {}, set_str("stt.moss.encoder.activation", "relu"), {},
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {"adaptor input", {}, set_u32("stt.moss.adaptor.input_dim", 64), {},
         "moss: adaptor_input_dim (64) != dec_hidden (32) * merge (4)"},
        {"no merge", {}, set_u32("stt.moss.audio_merge_size", 0), {},
         "moss: adaptor_input_dim (128) != dec_hidden (32) * merge (0)"},
        {"zero decoder layers", {}, set_u32("stt.moss.decoder.n_layers", 0), {},
         "moss: decoder hparams must be positive"},
        {"query heads not a multiple of key heads", {}, set_u32("stt.moss.decoder.n_kv_heads", 3), {},
         "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation", {}, set_str("stt.moss.decoder.hidden_act", "gelu"), {},
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"front end", {}, set_str("stt.frontend.type", "fbank"), {}, "moss: unsupported frontend type \"fbank\""},
        {"untied head", {}, [](GgufWriter & w) { w.boolean("stt.moss.decoder.tie_word_embeddings", false); }, {},
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {"encoder narrower than the merged frames",
         [](MossFixture & f) {
             // The width drops to 16 and the heads to 2, which still divides evenly, so the head
             // check passes. The adaptor input stays at 128 = 32 × 4 and agrees with the decoder;
             // only the encoder side, 16 × 4 = 64, disagrees.
             f.enc_d_model = 16;
             f.enc_n_heads = 2;
         },
         {}, {}, "moss: adaptor_input_dim (128) != enc d_model (16) * merge (4)"},
        {"front end and encoder count other mel rows", {}, set_u32("stt.frontend.num_mels", 20), {},
         "moss: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
        {"odd head width", [](MossFixture & f) { f.lm.head_dim = 9; }, {}, {},
         "moss: decoder head_dim (9) must be even for the rotary embedding"},
        {"no encoder positions", {}, set_u32("stt.moss.encoder.max_source_positions", 0), {},
         "moss: stt.moss.encoder.max_source_positions (0) must be between 1 and 1073741823"},
        {"encoder positions past 2^31", {}, set_u32("stt.moss.encoder.max_source_positions", 0x80000000u), {},
         "moss: stt.moss.encoder.max_source_positions (-2147483648) must be between 1 and 1073741823"},
        {"no decoder positions", {}, set_u32("stt.moss.decoder.max_position_embeddings", 0), {},
         "moss: stt.moss.decoder.max_position_embeddings (0) must be between 1 and 16777216"},
        {"decoder positions past the bound", {}, set_u32("stt.moss.decoder.max_position_embeddings", 1u << 25), {},
         "moss: stt.moss.decoder.max_position_embeddings (33554432) must be between 1 and 16777216"},
        {"no audio tokens a second", {}, set_f32("stt.moss.audio_tokens_per_second", 0.0f), {},
         "moss: stt.moss.audio_tokens_per_second (0) must be above 0 and at most 1000"},
        {"audio tokens a second not a number", {}, set_f32("stt.moss.audio_tokens_per_second", NAN), {},
         "moss: stt.moss.audio_tokens_per_second (nan) must be above 0 and at most 1000"},
        {"too many audio tokens a second", {}, set_f32("stt.moss.audio_tokens_per_second", 1e9f), {},
         "moss: stt.moss.audio_tokens_per_second (1e+09) must be above 0 and at most 1000"},
        {"no marker interval", {}, set_u32("stt.moss.time_marker_every_seconds", 0), {},
         "moss: stt.moss.time_marker_every_seconds (0) must be between 1 and 3600"},
        {"marker interval past 2^31", {}, set_u32("stt.moss.time_marker_every_seconds", 0xFFFFFFFFu), {},
         "moss: stt.moss.time_marker_every_seconds (-1) must be between 1 and 3600"},
        {"vocabulary of another size", {}, set_u32("stt.moss.decoder.vocab_size", vocab + 1), {},
         "moss: tokenizer vocab (" + std::to_string(vocab) + ") != decoder vocab_size (" + std::to_string(vocab + 1) +
             ")"},
        {"no end token", {}, drop_key("tokenizer.ggml.eos_token_id"), {}, "moss: GGUF tokenizer has no eos_token_id"},
        {"audio placeholder outside the vocabulary", {}, set_u32("stt.moss.audio_token_id", vocab), {},
         "moss: stt.moss.audio_token_id (" + std::to_string(vocab) + ") is outside the vocabulary"},
        {"prefix id outside the vocabulary", {},
         set_i32s("stt.moss.prompt_prefix_tokens", ids_with(MossFixture::prefix_tokens(), 1, vocab)), {},
         "moss: stt.moss.prompt_prefix_tokens[1] (" + std::to_string(vocab) + ") is outside the vocabulary"},
        {"negative suffix id", {}, set_i32s("stt.moss.prompt_suffix_tokens", ids_with(MossFixture::suffix_tokens(), 0, -1)),
         {}, "moss: stt.moss.prompt_suffix_tokens[0] (-1) is outside the vocabulary"},
        {"digit id outside the vocabulary", {}, set_i32s("stt.moss.digit_tokens", ids_with(digits, 9, 1 << 20)), {},
         "moss: stt.moss.digit_tokens[9] (1048576) is outside the vocabulary"},
        {"instruction head id outside the vocabulary", {},
         set_i32s("stt.moss.prompt_instruction_head_tokens", {vocab + 5}), {},
         "moss: stt.moss.prompt_instruction_head_tokens[0] (" + std::to_string(vocab + 5) + ") is outside"},
        {"instruction tail id outside the vocabulary", {},
         set_i32s("stt.moss.prompt_instruction_tail_tokens", {1, -3}), {},
         "moss: stt.moss.prompt_instruction_tail_tokens[1] (-3) is outside the vocabulary"},
        {"front-end window table of another size", {},
         [](GgufWriter & w) { w.tensor("frontend.window", GGML_TYPE_F32, {7}, std::vector<float>(7, 1.0f)); }, {},
         "frontend.window"},
        {"missing tensor", {}, {}, drop_tensor("enc.conv.1.bias"), "moss: missing tensor \"enc.conv.1.bias\""},
        {"position table of another length", {}, {}, reshape("enc.pos_emb.weight", {32, 39}),
         "moss: tensor \"enc.pos_emb.weight\" shape mismatch"},
        {"key projection with a bias is still bound", {}, {}, retype("enc.blocks.1.attn.v.bias", GGML_TYPE_F16),
         "moss: tensor \"enc.blocks.1.attn.v.bias\" type mismatch"},
        {"adaptor of another width", {}, {}, reshape("adaptor.fc1.weight", {64, 32}),
         "moss: tensor \"adaptor.fc1.weight\" shape mismatch"},
        {"no adaptor norm bias", {}, {}, drop_tensor("adaptor.norm_out.bias"),
         "moss: missing tensor \"adaptor.norm_out.bias\""},
        {"no token embedding", {}, {}, drop_tensor("dec.token_embd.weight"),
         "moss: missing tensor \"dec.token_embd.weight\""},
        {"token embedding of another width", {}, {}, reshape("dec.token_embd.weight", {16, vocab}),
         "moss: dec.token_embd.weight shape [16," + std::to_string(vocab) + "], expected [32," +
             std::to_string(vocab) + "]"},
        {"token embedding of rank 3", {}, {}, reshape("dec.token_embd.weight", {32, vocab, 2}),
         "moss: dec.token_embd.weight shape [32," + std::to_string(vocab) + "], expected"},
        {"gate and up of different types", {}, {}, retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16),
         "moss: ffn gate/up dtype mismatch at layer 1"},
        {"no output norm", {}, {}, drop_tensor("dec.output_norm.weight"),
         "moss: missing tensor \"dec.output_norm.weight\""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        MossFixture f;
        // Calling an empty std::function throws std::bad_function_call, and most rows have no
        // fixture change.
        if (c.change) c.change(f);
        const Loaded l = load(f, c.keys, c.tensors);
        // EXPECT and not ASSERT, so one wrong row does not hide the result of the rows after it.
        EXPECT_EQ(l.status, SORNAK_STATUS_GGUF_LOAD_ERROR);
        // A refused load must not hand out a partly built model.
        EXPECT_EQ(l.model, nullptr);
        // The expected text is streamed out because the failed condition alone would print only
        // false.
        EXPECT_TRUE(l.logged(c.message)) << c.message;
    }
}

// One loaded model serves several sessions with different parameters. It is declared before them,
// so it is destroyed after them.
TEST(MossLoad, SessionsGetTheirCacheContextAndFlashFlags) {
    const Loaded l = load(MossFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    struct Case {
        const char * what;
        // The size the caller claims for its parameter record. Fields beyond it are ignored: with
        // 16 bytes the n_ctx of 300 set below is not seen and the session reports 0, while kv_type
        // still lies inside and selects F32.
        uint64_t struct_size;
        // The rows show the mapping to the cache type: 0 and 2 give F16, 1 gives F32.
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
        // Must exist before the session is created, because the flash flags are checked as the
        // session set them up. It lives to the end of the iteration, so the next row starts with
        // its own setting.
        const test::ScopedEnv env("SORNAK_NO_FLASH", c.no_flash);
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        // The overrides follow the init call, which would otherwise overwrite them with defaults.
        sp.struct_size = c.struct_size;
        sp.kv_type = c.kv_type;
        sp.n_ctx = 300;
        sornak_session * raw = nullptr;
        ASSERT_EQ(sornak_session_init(l.model.get(), &sp, &raw), SORNAK_STATUS_OK);
        // Ownership is taken right after the status check, so the session is freed at the end of
        // each iteration whatever the expectations below report.
        const std::unique_ptr<sornak_session, test::SessionFree> session(raw);
        const auto & s = *dynamic_cast<const MossSession *>(raw);
        EXPECT_EQ(s.n_ctx, c.n_ctx);
        // The cache has its own length of 2048 positions in each row, whether the session's
        // context is 300 or 0.
        EXPECT_EQ(s.kv.n_ctx, 2048);
        EXPECT_EQ(s.kv.k->type, c.cache_type);
        EXPECT_EQ(s.flash_encoder, c.flash);
        EXPECT_EQ(s.flash_decoder, c.flash);
    }
    sornak_session * raw = nullptr;
    sornak_model other;
    // A plain sornak_model is not a MossModel, so the call must refuse it and leave the output
    // pointer null.
    EXPECT_EQ(init_context(&other, nullptr, &raw), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace sornak::moss
