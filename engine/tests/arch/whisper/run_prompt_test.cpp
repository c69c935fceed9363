// What the caller puts before and after the start of a whisper transcript, through the public run:
// the transcript prefix, the extension's initial prompt and prompt tokens, and the glossary made
// from the run's vocabulary and prompt. The fixture's tokenizer encodes text, and its decoder
// answers differently after the no-timestamps token when a chosen token came earlier in the
// sequence, so the text tells whether that token reached the decoder.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/cpu_session.h"
#include "support/whisper_fixture.h"
#include "support/whisper_session.h"

namespace sornak::whisper {
namespace {

using Id = test::WhisperIds;
using Session = test::WhisperSession;
using Adjust = test::WhisperAdjust;
using RunSetup = test::WhisperRunSetup;

// Pieces "a".."p" are ids 0..15.
constexpr int32_t kC = 'c' - 'a', kE = 'e' - 'a', kF = 'f' - 'a', kI = 'i' - 'a', kP = 'p' - 'a';

// "c" after the start sequence and "e" after "i", each then ending; `at` answers `then` instead
// when `seen` came before it.
Session open_encoding(int32_t seen, int32_t at = Id::kNoTimestamps, int32_t then = kE) {
    return test::open_forced_whisper(
        {{Id::kNoTimestamps, kC}, {kC, Id::kEndOfText}, {kI, kE}, {kE, Id::kEndOfText}, {kF, Id::kEndOfText}},
        [&](test::WhisperFixture & f) {
            f.encodes_text = true;
            f.force_when_seen(seen, at, then);
        });
}

struct Outcome {
    sornak_status status;
    std::string text, raw;
};

Outcome run(const Session & l, const Adjust & adjust) {
    const RunSetup setup([&](sornak_run_params & p, sornak_whisper_run_ext & ext) {
        ext.temperature_increment = 0.0f;
        if (adjust) adjust(p, ext);
    });
    const std::vector<float> pcm = test::test_tone(1600);
    const sornak_status st = sornak_run(l.session.get(), pcm.data(), 1600, &setup.params);
    if (st != SORNAK_STATUS_OK) return {st, "", ""};
    return {st, sornak_full_text(l.session.get()), sornak_raw_text(l.session.get())};
}

// The prefix is forced after the start sequence and the decode goes on from its last token; the
// text holds only what was decoded, the raw text begins with the prefix.
TEST(WhisperPrompt, TranscriptPrefixIsForcedAfterTheStart) {
    const Session l = open_encoding(Id::kSpace);
    ASSERT_TRUE(l.session);
    struct Case {
        const char * prefix;
        sornak_status status;
        const char * text;
        const char * raw;
    };
    const std::vector<Case> cases = {
        {nullptr, SORNAK_STATUS_OK, "c", "c"},
        {" \thi\n", SORNAK_STATUS_OK, "e", " hie"},
        {" \n ", SORNAK_STATUS_OK, "c", "c"},
        {"h<|en|>", SORNAK_STATUS_INVALID_ARGUMENT, "", ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.prefix ? c.prefix : "no prefix");
        const Outcome o =
            run(l, [&](sornak_run_params & p, sornak_whisper_run_ext &) { p.transcript_prefix = c.prefix; });
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.raw, c.raw);
    }
}

// The decoder's first sequence is [start-of-previous] + the prompt before the start of transcript:
// the initial prompt trimmed with one leading space, or the glossary heading with the terms and
// the prompt, and only the last budget tokens of an initial prompt. Special tokens are refused.
TEST(WhisperPrompt, PromptsPrecedeTheStartOfTranscript) {
    static const char * const kTerms[] = {"ab", "cf"};
    static const char * const kSpecialTerm[] = {"a<|de|>"};
    static const int32_t kSpaceId[] = {Id::kSpace};
    static const int32_t kStartOfPrev[] = {Id::kStartOfPrev, kC};
    struct Case {
        const char * label;
        int32_t seen;
        Adjust adjust;
        sornak_status status;
        const char * text;
    };
    const auto initial = [](const char * text, int32_t budget = 0) -> Adjust {
        return [=](sornak_run_params &, sornak_whisper_run_ext & ext) {
            ext.initial_prompt = text;
            if (budget > 0) ext.max_prompt_tokens = budget;
        };
    };
    const std::vector<Case> cases = {
        {"no prompt", Id::kSpace, {}, SORNAK_STATUS_OK, "c"},
        {"initial prompt", Id::kSpace, initial(" \t a\r\n"), SORNAK_STATUS_OK, "e"},
        {"blank initial prompt", Id::kSpace, initial(" \t\r\n"), SORNAK_STATUS_OK, "c"},
        {"initial prompt within its budget", Id::kSpace, initial("pa", 3), SORNAK_STATUS_OK, "e"},
        {"initial prompt cut to its last tokens", Id::kSpace, initial("pa", 2), SORNAK_STATUS_OK, "c"},
        {"initial prompt naming a special token", Id::kSpace, initial("a <|en|> b"), SORNAK_STATUS_INVALID_ARGUMENT,
         ""},
        {"initial prompt naming the end token", Id::kSpace, initial("a<|endoftext|>"), SORNAK_STATUS_INVALID_ARGUMENT,
         ""},
        {"prompt tokens", Id::kSpace,
         [](sornak_run_params &, sornak_whisper_run_ext & ext) {
             ext.prompt_tokens = kSpaceId;
             ext.n_prompt_tokens = 1;
         },
         SORNAK_STATUS_OK, "e"},
        {"prompt tokens led by start-of-previous", Id::kSpace,
         [](sornak_run_params &, sornak_whisper_run_ext & ext) {
             ext.prompt_tokens = kStartOfPrev;
             ext.n_prompt_tokens = 2;
         },
         SORNAK_STATUS_INVALID_ARGUMENT, ""},
        {"glossary of terms", Id::kGlossary,
         [](sornak_run_params & p, sornak_whisper_run_ext &) {
             p.vocabulary = kTerms;
             p.n_vocabulary = 2;
         },
         SORNAK_STATUS_OK, "e"},
        {"glossary terms over the budget", Id::kGlossary,
         [](sornak_run_params & p, sornak_whisper_run_ext & ext) {
             p.vocabulary = kTerms;
             p.n_vocabulary = 2;
             ext.max_prompt_tokens = 3;
         },
         SORNAK_STATUS_OK, "c"},
        {"glossary prompt without terms", Id::kSpace,
         [](sornak_run_params & p, sornak_whisper_run_ext &) { p.prompt = "  ac "; }, SORNAK_STATUS_OK, "e"},
        {"glossary term naming a special token", Id::kGlossary,
         [](sornak_run_params & p, sornak_whisper_run_ext &) {
             p.vocabulary = kSpecialTerm;
             p.n_vocabulary = 1;
         },
         SORNAK_STATUS_INVALID_ARGUMENT, ""},
    };
    std::map<int32_t, Session> sessions;
    for (const int32_t seen : {Id::kSpace, Id::kGlossary}) sessions.emplace(seen, open_encoding(seen));
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const Session & l = sessions.at(c.seen);
        ASSERT_TRUE(l.session);
        const Outcome o = run(l, c.adjust);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.text, c.text);
    }
}

// In the first window the prefix takes its length from the prompt's budget: the initial prompt
// " pa" keeps its last two tokens, "p" included, only when the budget leaves room for them beside
// the three of " hi". "i", the prefix's last token, answers "f" when "p" came before it.
TEST(WhisperPrompt, PrefixTakesItsShareOfThePromptBudget) {
    const Session l = open_encoding(kP, kI, kF);
    ASSERT_TRUE(l.session);
    for (const auto & [budget, text] : std::map<int32_t, std::string>{{4, "e"}, {5, "f"}}) {
        SCOPED_TRACE(budget);
        const Outcome o = run(l, [budget](sornak_run_params & p, sornak_whisper_run_ext & ext) {
            p.transcript_prefix = "hi";
            ext.initial_prompt = "pa";
            ext.max_prompt_tokens = budget;
        });
        EXPECT_EQ(o.status, SORNAK_STATUS_OK);
        EXPECT_EQ(o.text, text);
        EXPECT_EQ(o.raw, " hi" + text);
    }
}

}  // namespace
}  // namespace sornak::whisper
