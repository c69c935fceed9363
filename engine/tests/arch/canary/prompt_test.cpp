// Canary prompts: the token lists of both formats for each option, the language and pair checks,
// the transcript prefix, and the run check of the descriptor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "arch/canary/prompt.h"
#include "support/canary_fixture.h"
#include "support/handles.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::canary {
namespace {

using test::CanaryFixture;
using Id = test::CanaryIds;
using Ids = std::vector<int32_t>;

// A loaded model and one session on it.
struct Loaded {
    // The order of these members matters: they are destroyed in reverse, so the session goes
    // before the model it runs on.
    std::unique_ptr<sornak_model, test::ModelFree> model;
    std::unique_ptr<sornak_session, test::SessionFree> session;

    // Both accessors dereference the cast without a test, so callers must first assert that the
    // handle is set.
    const CanaryModel & m() const { return *dynamic_cast<const CanaryModel *>(model.get()); }
    CanarySession & s() const { return *dynamic_cast<CanarySession *>(session.get()); }
};

// Returns a value, so it cannot use ASSERT, which needs a void function. A failed step is recorded
// and leaves its handle null, and the tests assert on the handles before using them.
Loaded load(const CanaryFixture & f, int32_t n_ctx = 0) {
    const test::TempDir dir;
    const std::string path = dir.file("canary.gguf");
    f.write(path);
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = SORNAK_BACKEND_CPU;
    Loaded l;
    sornak_model * model = nullptr;
    EXPECT_EQ(sornak_model_load_file(path.c_str(), &params, &model), SORNAK_STATUS_OK);
    l.model.reset(model);
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_ctx = n_ctx;
    sornak_session * session = nullptr;
    if (model) {
        EXPECT_EQ(sornak_session_init(model, &sp, &session), SORNAK_STATUS_OK);
    }
    l.session.reset(session);
    return l;
}

CanaryFixture canary2(bool single_sp) {
    CanaryFixture f;
    f.prompt_format = "canary2";
    f.single_sp = single_sp;
    return f;
}

// The strings are stored as bare pointers, so they must outlive the run; the tests pass literals,
// or null for an unset language or target.
sornak_run_params run_params(const char * language, const char * target, int task, int pnc = SORNAK_TOGGLE_DEFAULT) {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.language = language;
    p.target_language = target;
    p.task = task;
    p.pnc = pnc;
    return p;
}

TEST(CanaryPrompt, EachFormatAndOptionGivesItsTokens) {
    const Loaded v1 = load(CanaryFixture{});
    const Loaded shared = load(canary2(true));
    const Loaded per_language = load(canary2(false));
    ASSERT_TRUE(v1.model && shared.model && per_language.model);
    const sornak_run_params de = run_params("de", "en", SORNAK_TASK_TRANSCRIBE);
    const sornak_run_params en_de = run_params("en", "de", SORNAK_TASK_TRANSLATE);
    const sornak_run_params no_pnc = run_params("fr", nullptr, SORNAK_TASK_TRANSLATE, SORNAK_TOGGLE_OFF);
    struct Case {
        const char * label;
        const Loaded * model;
        const sornak_run_params * params;
        Ids ids;
    };
    // The canary format names the task by a token between the two languages. The canary2 lists
    // have none: a source that differs from the target is what marks a translation. With a shared
    // vocabulary they open with the bare space piece, ten tokens in all, against nine with
    // per-language vocabularies.
    const Case cases[] = {
        {"no parameters: English, transcribe, punctuation",
         &v1,
         nullptr,
         {Id::kStartOfTranscript, Id::kEn, Id::kTranscribe, Id::kEn, Id::kPnc}},
        {"German transcription ignores the target",
         &v1,
         &de,
         {Id::kStartOfTranscript, Id::kDe, Id::kTranscribe, Id::kDe, Id::kPnc}},
        {"translation", &v1, &en_de, {Id::kStartOfTranscript, Id::kEn, Id::kTranslate, Id::kDe, Id::kPnc}},
        // Translating without a target is transcription in the source language, but the task word is kept.
        {"translation without target, no punctuation",
         &v1,
         &no_pnc,
         {Id::kStartOfTranscript, Id::kFr, Id::kTranslate, Id::kFr, Id::kNoPnc}},
        {"canary2 with a shared vocabulary",
         &shared,
         nullptr,
         {Id::kSpace, Id::kStartOfContext, Id::kStartOfTranscript, Id::kEmotion, Id::kEn, Id::kEn, Id::kPnc, Id::kNoItn,
          Id::kNoTimestamp, Id::kNoDiarize}},
        {"canary2 translation",
         &per_language,
         &en_de,
         {Id::kStartOfContext, Id::kStartOfTranscript, Id::kEmotion, Id::kEn, Id::kDe, Id::kPnc, Id::kNoItn,
          Id::kNoTimestamp, Id::kNoDiarize}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        // The same path for each row: resolve turns the parameters into ids, null meaning the
        // defaults, check accepts them, and build lays out the tokens, here with an empty prefix.
        const PromptRequest r = resolve_request(c.model->m().hparams, c.params);
        EXPECT_EQ(check_request(c.model->m(), r, true), SORNAK_STATUS_OK);
        EXPECT_EQ(build_prompt(c.model->m(), r, {}), c.ids);
    }

    // The prefix ids follow the ten tokens.
    EXPECT_EQ(build_prompt_canary2(shared.m(), shared.m().hparams, Id::kEn, Id::kEn, true, {30, 31}).size(), 12u);

    // Without a transcribe token the translate token stands for every task; without a translate
    // token the transcribe token does.
    CanaryHParams hp = v1.m().hparams;
    hp.transcribe_id = -1;
    EXPECT_EQ(build_prompt_canary(hp, Id::kEn, Id::kEn, "asr", true),
              (Ids{Id::kStartOfTranscript, Id::kEn, Id::kTranslate, Id::kEn, Id::kPnc}));
    // Starts again from the model's own values, so the transcribe token is back before the
    // translate token is removed.
    hp = v1.m().hparams;
    hp.translate_id = -1;
    EXPECT_EQ(build_prompt_canary(hp, Id::kEn, Id::kDe, "translate", true),
              (Ids{Id::kStartOfTranscript, Id::kEn, Id::kTranscribe, Id::kDe, Id::kPnc}));
    // A missing punctuation token leaves no prompt.
    hp.nopnc_id = -1;
    // translate_id is still -1 here, but "asr" takes the transcribe token, so the empty result
    // comes from the punctuation token alone.
    EXPECT_TRUE(build_prompt_canary(hp, Id::kEn, Id::kEn, "asr", false).empty());
}

TEST(CanaryPrompt, LanguageAndPairChecks) {
    CanaryFixture f;
    f.translation_pairs = {"en>de"};
    const Loaded l = load(f);
    ASSERT_TRUE(l.model);
    const CanaryHParams & hp = l.m().hparams;
    EXPECT_EQ(lang_token_id(hp, "de"), Id::kDe);
    EXPECT_EQ(lang_token_id(hp, "es"), -1);
    EXPECT_EQ(lang_token_id(hp, nullptr), -1);
    EXPECT_TRUE(pair_advertised(hp, "en", "de"));
    EXPECT_FALSE(pair_advertised(hp, "de", "en"));
    EXPECT_FALSE(pair_advertised(hp, "", "de"));
    CanaryHParams open = hp;
    open.translation_pairs.clear();
    // An empty list means that the file restricts nothing, so any pair passes, even one the list
    // above would refuse.
    EXPECT_TRUE(pair_advertised(open, "de", "fr"));

    struct Case {
        sornak_run_params params;
        const char * message;
    };
    // Each row fails a different check: source id, target id, then the pair. In the last both
    // languages have ids and just the direction is wrong, since the file lists en>de.
    const Case cases[] = {
        {run_params("es", nullptr, SORNAK_TASK_TRANSCRIBE),
         "3 canary run: source language 'es' has no token id (model supports 3 langs)"},
        {run_params("en", "es", SORNAK_TASK_TRANSLATE),
         "3 canary run: target language 'es' has no token id (model supports 3 langs)"},
        {run_params("de", "en", SORNAK_TASK_TRANSLATE), "3 canary run: translation pair 'de>en' is not advertised"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.message);
        test::LogCapture capture;
        // The last argument decides about logging: true writes exactly one line, false gives the
        // same status in silence.
        EXPECT_EQ(check_request(l.m(), resolve_request(hp, &c.params), true), SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0], c.message);
        capture.lines.clear();
        EXPECT_EQ(check_request(l.m(), resolve_request(hp, &c.params), false), SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(capture.lines.empty());
    }
}

TEST(CanaryPrompt, TranscriptPrefixStaysInItsLanguagesVocabulary) {
    const Loaded shared = load(canary2(true));
    const Loaded per_language = load(canary2(false));
    ASSERT_TRUE(shared.model && per_language.model);
    // Word pieces: "▁a" is id 20 in the shared vocabulary and in the "en" range (17..31), 35 in
    // the "de" one (32..46); "▁" is 16 and "e" 22.
    Ids ids;
    EXPECT_EQ(encode_transcript_prefix(shared.m(), "a e", "fr", &ids), SORNAK_STATUS_OK);
    // The space before "e" has no joined piece, so it becomes 16 and 22, while "▁a" is one piece.
    // "fr" works because the shared vocabulary serves every language; the per-language model below
    // refuses it.
    EXPECT_EQ(ids, (Ids{20, 16, 22}));
    EXPECT_EQ(encode_transcript_prefix(shared.m(), "", "en", &ids), SORNAK_STATUS_OK);
    // The list still held three ids from the call before, so this shows that the output is
    // replaced, not appended to.
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(encode_transcript_prefix(per_language.m(), "a", "en", &ids), SORNAK_STATUS_OK);
    EXPECT_EQ(ids, (Ids{20}));
    // Runs of spaces collapse for a per-language vocabulary.
    EXPECT_EQ(encode_transcript_prefix(per_language.m(), "  a   a ", "de", &ids), SORNAK_STATUS_OK);
    // Spaces at both ends vanish too, leaving two words. Each is piece 3 of the "de" block, 32 + 3
    // = 35, just as it was 17 + 3 = 20 for "en".
    EXPECT_EQ(ids, (Ids{35, 35}));

    test::LogCapture capture;
    EXPECT_EQ(encode_transcript_prefix(per_language.m(), "a", "fr", &ids), SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(capture.contains("3 canary run: no tokenizer for prefix language 'fr'"));
    EXPECT_EQ(encode_transcript_prefix(shared.m(), "say <|emo:undefined|>", "en", &ids),
              SORNAK_STATUS_INVALID_ARGUMENT);
    // Text that spells a special token is refused whole, and the words before it leave no ids
    // behind.
    EXPECT_TRUE(ids.empty());
}

TEST(CanaryPrompt, RunCheckRefusesPromptsThatDoNotFit) {
    const Loaded small = load(canary2(true), 8);
    const Loaded roomy = load(canary2(true));
    ASSERT_TRUE(small.session && roomy.session);
    // The context is the smaller of the session's n_ctx and the model's positions: 8 against 64
    // gives 8, and 1000 gives 64. With neither set it falls back to 1024.
    EXPECT_EQ(decoder_context(small.m().hparams, small.s().n_ctx), 8);
    EXPECT_EQ(decoder_context(small.m().hparams, 1000), 64);  // beyond the model's positions
    CanaryHParams no_positions = small.m().hparams;
    no_positions.max_position = 0;
    EXPECT_EQ(decoder_context(no_positions, 0), 1024);

    sornak_run_params p = run_params("en", nullptr, SORNAK_TASK_TRANSCRIBE);
    // The bare prompt already has ten tokens, more than the eight available, yet it passes: the
    // length is checked here when a prefix is given.
    EXPECT_EQ(validate_run(&small.s(), &p), SORNAK_STATUS_OK);  // no prefix: the run decides
    p.transcript_prefix = "a";
    {
        test::LogCapture capture;
        // "a" adds one piece to the ten tokens, and 11 exceeds 8. The roomy session accepts the
        // same request, as 11 fits in 64.
        EXPECT_EQ(validate_run(&small.s(), &p), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(capture.contains(
            "3 canary run: a 11-token decoder prompt does not fit the 8-token decoder context; shorten the transcript "
            "prefix or raise sornak_session_params.n_ctx"));
    }
    EXPECT_EQ(validate_run(&roomy.s(), &p), SORNAK_STATUS_OK);
    p.transcript_prefix = "<|en|> hello";
    EXPECT_EQ(validate_run(&roomy.s(), &p), SORNAK_STATUS_INVALID_ARGUMENT);

    // A "canary" model takes no prefix, so none is checked.
    const Loaded v1 = load(CanaryFixture{}, 2);
    ASSERT_TRUE(v1.session);
    // p still carries the prefix refused above, and even the five-token prompt exceeds a context
    // of 2, but neither is looked at for this format.
    EXPECT_EQ(validate_run(&v1.s(), &p), SORNAK_STATUS_OK);
}

// A language id past the vocabulary would index beyond the embedding table.
TEST(CanaryPrompt, IdsOutsideTheVocabularyAreRefused) {
    const Loaded l = load(CanaryFixture{});
    ASSERT_TRUE(l.model);
    CanaryModel & m = const_cast<CanaryModel &>(l.m());
    // Entry 1 is "de", by its place in the parallel code list.
    m.hparams.lang_token_ids[1] = 4800;
    const sornak_run_params de = run_params("de", nullptr, SORNAK_TASK_TRANSCRIBE);
    const PromptRequest r = resolve_request(m.hparams, &de);
    // Resolving passes the id through unchanged; the range is checked later, when the prompt is
    // built.
    EXPECT_EQ(r.source_id, 4800);
    test::LogCapture capture;
    EXPECT_TRUE(build_prompt(m, r, {}).empty());
    EXPECT_TRUE(capture.contains("3 canary run: prompt token id 4800 is outside the 48-token vocabulary"));

    const Loaded shared = load(canary2(true));
    ASSERT_TRUE(shared.model);
    // Prefix ids go through the same range check. -1 is below it, while 47 is the last id of a
    // 48-token vocabulary and makes eleven tokens with the ten before it.
    EXPECT_TRUE(build_prompt(shared.m(), resolve_request(shared.m().hparams, nullptr), {-1}).empty());
    EXPECT_EQ(build_prompt(shared.m(), resolve_request(shared.m().hparams, nullptr), {47}).size(), 11u);
}

}  // namespace
}  // namespace sornak::canary
