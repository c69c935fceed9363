// granite_speech runs through sornak_run on designed models whose decoder answers each token of a
// cycle with the next one, so the exact answer is known: plain transcripts, word timestamps and
// speaker turns from the tags the model writes, the transcript prefix, every way a decode ends
// (end token, budget, repetition) and each refusal (a prompt that leaves no room, requests the
// run-parameter check refuses, a target the model does not translate into).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite/forced_session.h"
#include "arch/granite/model.h"
#include "arch/granite/prompt.h"
#include "arch/granite/run.h"
#include "support/granite_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/small_session.h"

namespace sornak::granite {
namespace {

using test::GraniteFixture;
using test::tone;

using namespace test_forced;

sornak_status run(const Loaded & l, int n_samples = 16000, const sornak_run_params * params = nullptr) {
    const std::vector<float> pcm = tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, params);
}

std::string text(const Loaded & l) { return sornak_full_text(l.session.get()); }

// Audio embeddings of n samples: the front end's frames, stacked in pairs, in windows of 6.
int32_t audio_tokens(const Loaded & l, int n_samples) {
    const std::vector<float> pcm = tone(n_samples);
    std::vector<float> mel;
    int mels = 0, frames = 0;
    EXPECT_EQ(l.m().frontend->compute(pcm.data(), pcm.size(), mel, mels, frames, 1, 0), 0);
    return (frames / 2 + 5) / 6 * 3;
}

int32_t prompt_text_tokens(const Loaded & l, const sornak_run_params * p = nullptr) {
    std::vector<int32_t> prefix, suffix;
    EXPECT_EQ(build_prompt(l.m(), p, 1000, &prefix, &suffix), SORNAK_STATUS_OK);
    return static_cast<int32_t>(prefix.size() + suffix.size());
}

TEST(GraniteRun, ForcedAnswersBecomeTheTranscript) {
    struct Case {
        const char * what;
        std::vector<int32_t> answer;  // after the prompt's last token, up to the end token
        std::string text;
    };
    const Case cases[] = {
        {"two words", {id(" hello"), id(" world")}, " hello world"},
        {"the end token at once", {}, ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> cycle = {kEor};
        cycle.insert(cycle.end(), c.answer.begin(), c.answer.end());
        cycle.push_back(kEot);
        const Loaded l = load(cycle);
        ASSERT_TRUE(l.session);
        ASSERT_EQ(run(l, 16000), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), c.text);
        EXPECT_EQ(l.s().raw_text, c.text);
        EXPECT_EQ(l.s().truncated, 0);
        EXPECT_EQ(l.s().has_result, 1);
        EXPECT_EQ(l.s().timestamp_kind, SORNAK_TIMESTAMPS_NONE);
        ASSERT_EQ(sornak_n_segments(l.session.get()), 1);
        EXPECT_EQ(l.s().segments[0].t0_ms, 0);
        EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
        EXPECT_EQ(l.s().segments[0].text, c.text);
        EXPECT_EQ(sornak_n_words(l.session.get()), 0);
        // The prompt, then every answer token but the last was fed through a step.
        const int32_t n_audio = audio_tokens(l, 16000);
        EXPECT_EQ(l.s().n_audio, n_audio);
        EXPECT_EQ(l.s().audio_embeddings.size(), static_cast<size_t>(n_audio * 32));
        EXPECT_EQ(l.s().kv.n_past, prompt_text_tokens(l) + n_audio + static_cast<int>(c.answer.size()));
        EXPECT_EQ(l.s().kv.n_ctx % 256, 0);
    }
}

TEST(GraniteRun, WordTimestampTagsBecomeWords) {
    const Loaded l = load({kEor, id(" hello"), id(" [T:45]"), id(" world"), id(" [T:82]"), kEot});
    ASSERT_TRUE(l.session);
    sornak_run_params p = defaults();
    p.timestamps = SORNAK_TIMESTAMPS_WORD;
    ASSERT_EQ(run(l, 16000, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(text(l), "hello world");
    EXPECT_EQ(l.s().raw_text, " hello [T:45] world [T:82]");
    EXPECT_EQ(l.s().timestamp_kind, SORNAK_TIMESTAMPS_WORD);
    ASSERT_EQ(l.s().words.size(), 2u);
    EXPECT_EQ(l.s().words[0].text, "hello");
    EXPECT_EQ(l.s().words[0].t0_ms, 0);
    EXPECT_EQ(l.s().words[0].t1_ms, 450);
    EXPECT_EQ(l.s().words[1].text, "world");
    EXPECT_EQ(l.s().words[1].t0_ms, 450);
    EXPECT_EQ(l.s().words[1].t1_ms, 820);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t1_ms, 820);
    EXPECT_EQ(l.s().segments[0].n_words, 2);
    // Without the request the same answer is one plain segment.
    ASSERT_EQ(run(l, 16000), SORNAK_STATUS_OK);
    EXPECT_EQ(text(l), " hello [T:45] world [T:82]");
    EXPECT_EQ(l.s().words.size(), 0u);
}

TEST(GraniteRun, SpeakerTagsBecomeTurns) {
    const Loaded l = load({kEor, id("[Speaker 1]: "), id(" hi"), id("[Speaker 2]: "), id(" yes"), kEot});
    ASSERT_TRUE(l.session);
    sornak_run_params p = defaults();
    p.diarize = SORNAK_TOGGLE_ON;
    ASSERT_EQ(run(l, 16000, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(text(l), "hi yes");
    EXPECT_EQ(l.s().timestamp_kind, SORNAK_TIMESTAMPS_NONE);
    ASSERT_EQ(l.s().segments.size(), 2u);
    EXPECT_EQ(l.s().segments[0].text, "hi");
    EXPECT_EQ(l.s().segments[0].speaker, 1);
    EXPECT_EQ(l.s().segments[1].text, "yes");
    EXPECT_EQ(l.s().segments[1].speaker, 2);
    ASSERT_EQ(l.s().speaker_segments.size(), 2u);
    EXPECT_EQ(l.s().speaker_segments[1].speaker, 2);
    EXPECT_TRUE(std::isnan(l.s().speaker_segments[0].score));
    // Attribution with segment timestamps is refused before any work.
    p.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
    const ggml_tensor * cache = l.s().kv.k;
    EXPECT_EQ(run(l, 16000, &p), SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS);
    EXPECT_EQ(l.s().kv.k, cache);
}

// The prompt ends in the prefix's last token ('e' of "The"); the continuation loses its leading
// space in the text, and the raw text is the prefix followed by it.
TEST(GraniteRun, ATranscriptPrefixIsContinued) {
    const Loaded l = load({'e', id(" quick"), id(" fox"), kEot});
    ASSERT_TRUE(l.session);
    sornak_run_params p = defaults();
    p.transcript_prefix = "The";
    ASSERT_EQ(run(l, 16000, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(text(l), "quick fox");
    EXPECT_EQ(l.s().raw_text, "The quick fox");
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].text, "quick fox");
    // Outside plain transcription it is refused.
    p.timestamps = SORNAK_TIMESTAMPS_WORD;
    test::LogCapture log;
    EXPECT_EQ(run(l, 16000, &p), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("granite: a transcript prefix is supported in plain transcription only"));
}

// A cycle of 129 distinct tokens never trips the repetition guard (blocks up to 128) and has no
// end token: the decode stops at the budget of 256 tokens (1 s allows 12, the minimum is 256).
TEST(GraniteRun, TheBudgetStopsADecodeWithoutAnEndToken) {
    std::vector<int32_t> cycle = {kEor};
    for (int32_t b = 'A'; cycle.size() < 129; ++b) cycle.push_back(b);
    const Loaded l = load(cycle);
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("granite run: output truncated at 256 tokens — decode reached the generation budget"));
    std::vector<int32_t> want;
    for (int i = 1; i <= 256; ++i) want.push_back(cycle[static_cast<size_t>(i % 129)]);
    EXPECT_EQ(text(l), l.m().vocab.decode(want.data(), static_cast<int32_t>(want.size())));
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(l.s().repetition, 0);
    EXPECT_EQ(l.s().has_result, 1);
}

TEST(GraniteRun, ARepetitionStopsWithOneCopyKept) {
    const Loaded l = load({kEor, 'a', 'b'});
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(text(l), "ab<|end_of_role|>");
    EXPECT_EQ(l.s().repetition, 1);
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(l.s().has_result, 1);
    EXPECT_TRUE(log.contains("granite run: output began repeating a 3-token block"));
}

// The prompt must leave 256 positions: one position fewer is refused with the need.
TEST(GraniteRun, APromptThatLeavesNoRoomIsRefusedWithTheNeed) {
    const Loaded probe = load({kEor, kEot});
    ASSERT_TRUE(probe.session);
    const int32_t n_audio = audio_tokens(probe, 16000), text_tokens = prompt_text_tokens(probe);
    const int32_t need = n_audio + text_tokens + 256;
    {
        const Loaded l = load({kEor, id(" hello"), kEot}, need);
        ASSERT_TRUE(l.session);
        EXPECT_EQ(run(l), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), " hello");
        EXPECT_LE(l.s().kv.n_ctx, 256 * ((need + 255) / 256));
    }
    const Loaded l = load({kEor, id(" hello"), kEot}, need - 1);
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("granite run: input too long — " + std::to_string(n_audio) + " audio + " +
                             std::to_string(text_tokens) + " prompt tokens leave no room for output within the " +
                             std::to_string(need - 1) + "-token context (need " + std::to_string(need) + ")"));
    EXPECT_EQ(l.s().has_result, 0);
}

TEST(GraniteRun, RequestsThePromptCannotTakeAreRefused) {
    const Loaded l = load({kEor, kEot});
    ASSERT_TRUE(l.session);
    sornak_run_params p = defaults();
    p.task = SORNAK_TASK_TRANSLATE;
    p.target_language = "ko";
    test::LogCapture log;
    EXPECT_EQ(run(l, 16000, &p), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("granite: target_language 'ko' is not advertised"));
    // Too little audio for two mel frames.
    EXPECT_EQ(run(l, 100), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("granite run: mel/stack failed"));
    // A translation the model names runs.
    p.target_language = "de";
    EXPECT_EQ(run(l, 16000, &p), SORNAK_STATUS_OK);
}

// A second, shorter run reuses the cache the first made (12 s: 300 audio embeddings and 256
// output positions need 768 rows) and overwrites the result.
TEST(GraniteRun, TheCacheIsKeptAcrossRuns) {
    const Loaded l = load({kEor, id(" hello"), kEot});
    ASSERT_TRUE(l.session);
    ASSERT_EQ(run(l, 12 * 16000), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv.n_ctx, 768);
    const ggml_tensor * keys = l.s().kv.k;
    const int32_t rows = l.s().kv.n_ctx;
    ASSERT_EQ(run(l, 8000), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv.k, keys);
    EXPECT_EQ(l.s().kv.n_ctx, rows);
    EXPECT_EQ(text(l), " hello");
    EXPECT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t1_ms, 500);
}

}  // namespace
}  // namespace sornak::granite
