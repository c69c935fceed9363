// The decisions around a whisper run's decoder passes: the temperature ladder, the first
// timestamp's limit, the extension prompt (caller ids checked before they reach the embedding),
// each window's decoder prompt and the verdict on an attempt.
#include "arch/whisper/run_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "support/log_capture.h"

namespace sornak::whisper {
namespace {

using Ids = std::vector<int32_t>;

// Returns a new record by value, so a test can change its copy without affecting another.
sornak_whisper_run_ext defaults() {
    sornak_whisper_run_ext o;
    sornak_whisper_run_ext_init(&o);
    return o;
}

TEST(WhisperRunPlan, TemperatureLadder) {
    struct Case {
        float first, step;
        std::vector<float> ladder;
    };
    // The ladder climbs from the first value by the step up to and including 1.0, so 0.5 + 0.5
    // gives two rungs. A zero or negative step gives the first value alone, which also keeps the
    // climb from running forever, and a first value already above 1.0 is kept as the sole rung.
    for (const Case & c : {Case{0.0f, 0.2f, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}}, Case{0.0f, 0.0f, {0.0f}},
                           Case{0.3f, -0.1f, {0.3f}}, Case{1.5f, 0.2f, {1.5f}}, Case{0.5f, 0.5f, {0.5f, 1.0f}}}) {
        SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.step));
        sornak_whisper_run_ext o = defaults();
        o.temperature = c.first;
        o.temperature_increment = c.step;
        const std::vector<float> got = temperature_ladder(o);
        // Fatal on a mismatch, because the loop below indexes both vectors by the size of one.
        ASSERT_EQ(got.size(), c.ladder.size());
        // The tolerance is needed because 0.2f has no exact binary form and its multiples carry
        // rounding error.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.ladder[i], 1e-6);
    }
}

TEST(WhisperRunPlan, MaxInitialIndexAndBudget) {
    EXPECT_EQ(max_initial_index(1.0f), 50);
    EXPECT_EQ(max_initial_index(0.0f), 0);
    // At 50 steps a second, 0.05 s is 2.5 steps, which comes down to 2.
    EXPECT_EQ(max_initial_index(0.05f), 2);
    // Negative, infinite and NaN inputs all give -1, distinct from 0, which is a real index.
    EXPECT_EQ(max_initial_index(-0.1f), -1);
    EXPECT_EQ(max_initial_index(std::numeric_limits<float>::infinity()), -1);
    EXPECT_EQ(max_initial_index(std::nanf("")), -1);
    sornak_whisper_run_ext o = defaults();
    EXPECT_EQ(prompt_budget(o, 448), 223);
    // Zero means the same as the default, not an empty prompt: both give 223, or 448 / 2 - 1. A
    // smaller positive value such as 10 is used as it is.
    o.max_prompt_tokens = 0;
    EXPECT_EQ(prompt_budget(o, 448), 223);
    o.max_prompt_tokens = 10;
    EXPECT_EQ(prompt_budget(o, 448), 10);
}

// Printable ASCII one piece a character (ids 0..94), then the special pieces.
constexpr int32_t kEot = 95, kSop = 97, kVocab = 100;

std::unique_ptr<WhisperModel> make_model() {
    auto model = std::make_unique<WhisperModel>();
    std::vector<std::string> pieces;
    for (int c = 0x20; c < 0x7f; ++c) pieces.emplace_back(1, static_cast<char>(c));
    for (const char * s : {"<|endoftext|>", "<|startoftranscript|>", "<|startofprev|>", "<|notimestamps|>", "zz"})
        pieces.emplace_back(s);
    const int32_t special[4] = {-1, -1, kEot, -1};
    EXPECT_EQ(model->vocab.set_raw_vocab(std::move(pieces), special), SORNAK_STATUS_OK);
    // Must equal the number of pieces, 95 characters plus 5 named ones. It is the bound caller ids
    // are checked against: 99 is the last id accepted and 100 the first refused.
    model->hparams.decoder_vocab_size = kVocab;
    return model;
}

TEST(WhisperRunPlan, ExtensionPrompt) {
    const auto model = make_model();
    // Caller ids face different rules from text. The end of text and id 99 pass when given as
    // tokens, though text that encodes to 99 is refused.
    const Ids in_vocab = {5, kEot, kVocab - 1}, leading_sop = {kSop, 5}, negative = {5, -1}, past_end = {5, kVocab};
    struct Case {
        const char * what;
        const Ids * tokens;
        const char * text;
        sornak_status status;
        Ids ids;
        const char * message;
    };
    // Tokens take precedence, so the text beside them is not used. Text is trimmed and gets one
    // leading space: " \tab\n" becomes 0, 65, 66. A span such as <|x|> that is not in the
    // vocabulary is encoded character by character, while a known one is refused by name.
    const Case cases[] = {
        {"nothing", nullptr, nullptr, SORNAK_STATUS_OK, {}, nullptr},
        {"tokens as given", &in_vocab, "ignored", SORNAK_STATUS_OK, in_vocab, nullptr},
        {"tokens led by sop",
         &leading_sop,
         nullptr,
         SORNAK_STATUS_INVALID_ARGUMENT,
         {},
         "3 whisper run: prompt_tokens must not include <|startofprev|> (id 97) at index 0"},
        {"a negative id",
         &negative,
         nullptr,
         SORNAK_STATUS_INVALID_ARGUMENT,
         {},
         "3 whisper run: prompt_tokens[1] = -1 is outside the vocabulary (100 tokens)"},
        {"an id past the vocabulary",
         &past_end,
         nullptr,
         SORNAK_STATUS_INVALID_ARGUMENT,
         {},
         "3 whisper run: prompt_tokens[1] = 100 is outside the vocabulary (100 tokens)"},
        {"text", nullptr, " \tab\n", SORNAK_STATUS_OK, {0, 'a' - 0x20, 'b' - 0x20}, nullptr},
        {"blank text", nullptr, " \r\n", SORNAK_STATUS_OK, {}, nullptr},
        {"a special span",
         nullptr,
         "a <|startofprev|> b",
         SORNAK_STATUS_INVALID_ARGUMENT,
         {},
         "3 whisper run: initial_prompt contains disallowed special token \"<|startofprev|>\" (id 97)"},
        {"an unknown span passes",
         nullptr,
         "<|x|>",
         SORNAK_STATUS_OK,
         {0, '<' - 0x20, '|' - 0x20, 'x' - 0x20, '|' - 0x20, '>' - 0x20},
         nullptr},
        {"text reaching a special id",
         nullptr,
         "zz",
         SORNAK_STATUS_INVALID_ARGUMENT,
         {},
         "3 whisper run: initial_prompt contains disallowed special token id 99"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        sornak_whisper_run_ext o = defaults();
        // Pointer and count are set together; a row without tokens keeps the values from the
        // initialiser.
        if (c.tokens) {
            o.prompt_tokens = c.tokens->data();
            o.n_prompt_tokens = c.tokens->size();
        }
        o.initial_prompt = c.text;
        // Old ids are put in first, so a refused or blank prompt must clear them and not leave
        // them for the decoder.
        Ids ids = {1, 2};
        test::LogCapture log;
        EXPECT_EQ(extension_prompt(*model, o, kSop, &ids), c.status);
        EXPECT_EQ(ids, c.ids);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines[0]);
        }
    }
}

TEST(WhisperRunPlan, WindowPrompt) {
    // Timestamps from 50 on.
    const Ids prompt = {7, 8};
    const Ids none;
    // The second range ends on two timestamps, 60 and 61, and is expected to contribute 50, 3, 60
    // with the final 61 dropped.
    const std::vector<Ids> history = {{1, 2}, {50, 3, 60, 61}, {4, 5, 6}};
    const std::vector<Ids> empty_history;
    struct Case {
        const char * what;
        bool conditioned, first, all;
        const Ids * p;
        const std::vector<Ids> * h;
        int32_t sop, budget;
        Ids expected;
    };
    // The budget bounds the history, not the whole prompt. The ranges join to 1 2 50 3 60 4 5 6,
    // so a budget of 4 keeps 60 4 5 6 behind the sop. With all segments and a budget of 2, the
    // prompt 7 8 stays whole and the history adds 5 6, five ids in total. A sop of -1 gives an
    // empty prompt whatever else is set.
    const Case cases[] = {
        {"first window, prompt", false, true, false, &prompt, &empty_history, 90, 10, {90, 7, 8}},
        {"later window, first-segment prompt", false, false, false, &prompt, &empty_history, 90, 10, {}},
        {"later window, all-segments prompt", false, false, true, &prompt, &empty_history, 90, 10, {90, 7, 8}},
        {"no prompt", false, true, false, &none, &empty_history, 90, 10, {}},
        {"no sop", true, true, false, &prompt, &history, -1, 10, {}},
        {"conditioned: history, a range closing on a timestamp loses its last id",
         true,
         false,
         false,
         &prompt,
         &history,
         90,
         10,
         {90, 1, 2, 50, 3, 60, 4, 5, 6}},
        {"conditioned within a budget", true, false, false, &prompt, &history, 90, 4, {90, 60, 4, 5, 6}},
        {"conditioned with all segments", true, false, true, &prompt, &history, 90, 2, {90, 7, 8, 5, 6}},
        {"conditioned without history", true, true, false, &prompt, &empty_history, 90, 10, {90, 7, 8}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // The inputs hold pointers to the prompt and the history, so both must outlive the call.
        WindowPromptInputs in;
        in.conditioned = c.conditioned;
        in.first_window = c.first;
        in.all_segments = c.all;
        in.sop = c.sop;
        in.budget = c.budget;
        in.prompt = c.p;
        in.history = c.h;
        in.ts_begin = 50;
        // The sop of 90 lies past this bound and still leads the expected prompts, so it is not
        // held to the bound.
        in.n_vocab = 80;
        EXPECT_EQ(window_prompt(in), c.expected);
    }
}

TEST(WhisperRunPlan, AttemptVerdict) {
    const sornak_whisper_run_ext o = defaults();  // logprob -1, no-speech 0.6, ratio 2.4
    // 120 ids cycling through 100, 101 and 102 compress far better than the 2.4 limit allows,
    // while five different ids hardly compress at all.
    Ids repeated;
    for (int i = 0; i < 120; ++i) repeated.push_back(100 + i % 3);
    const Ids varied = {11, 42, 7, 99, 23};
    struct Case {
        const char * what;
        const Ids * tokens;
        double sum;
        int32_t count;
        float no_speech;
        bool accepted, silent;
    };
    // The average is sum over count: -12 / 6 = -2 falls below the -1 limit, and -1 / 6 is about
    // -0.17 and passes. Silence needs a low average and a no-speech value strictly above 0.6, so
    // 0.61 is silent and 0.6 goes to the next temperature. A value of 0.9 alone does not make a
    // probable attempt silent. The repeated row has a good average and fails on its ratio.
    const Case cases[] = {
        {"probable and varied", &varied, -1.0, 6, 0.9f, true, false},
        {"improbable and quiet: silent", &varied, -12.0, 6, 0.61f, true, true},
        {"improbable, speech: next temperature", &varied, -12.0, 6, 0.6f, false, false},
        {"repetitive: next temperature", &repeated, -1.0, 121, 0.0f, false, false},
        {"nothing sampled", &varied, 0.0, 0, 0.1f, false, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // The counts in the table are one more than the tokens, 6 for five and 121 for 120,
        // because the attempt ended on the end of text, which was sampled too.
        const AttemptVerdict v = judge_attempt(*c.tokens, true, 50257, c.sum, c.count, c.no_speech, o, 51865);
        EXPECT_EQ(v.accepted, c.accepted);
        EXPECT_EQ(v.silent, c.silent);
        // With nothing sampled there is no average to divide out. Minus infinity stands in for it
        // and falls below any finite limit, so the attempt cannot pass as probable.
        if (c.count > 0) {
            EXPECT_FLOAT_EQ(v.avg_logprob, static_cast<float>(c.sum / c.count));
        } else {
            EXPECT_EQ(v.avg_logprob, -std::numeric_limits<float>::infinity());
        }
    }
    // The end of text counts in the ratio when the attempt ended on it.
    EXPECT_NE(judge_attempt(varied, true, 50257, -1.0, 6, 0.0f, o, 51865).compression_ratio,
              judge_attempt(varied, false, 50257, -1.0, 6, 0.0f, o, 51865).compression_ratio);
}

}  // namespace
}  // namespace sornak::whisper
