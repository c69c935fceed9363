// The speech-LLM decode plan (twelve output tokens per second of audio, at least 256, at most what
// the context leaves; the cache rows), the family's too-long refusal, and the audio prompt's
// positions.
#include "speech_llm/decode_plan.h"

#include <gtest/gtest.h>

#include "speech_llm/audio_prompt.h"
#include "support/log_capture.h"

namespace sornak::speech_llm {
namespace {

// The expected numbers follow from the inputs. In the 100 s case, 1250 tokens at 80 ms make 100 s,
// and 12 per second gives 1200. The rows hold prompt plus budget, rounded up to a power of two
// (1265 + 1200 = 2465 becomes 4096), with 1024 the smallest in the table, and are cut to the limit
// when that is lower. The capped case gets 2000 - 1265 = 735.
TEST(SpeechLlmPlan, BudgetAndCacheRows) {
    struct Case {
        const char * what;
        double ms;
        int32_t n_audio, length, limit, min_output;
        int32_t budget, rows;
    };
    const Case cases[] = {
        {"short audio: the minimum", 80.0, 13, 28, 4096, 256, 256, 1024},
        {"100 s at 80 ms a token", 80.0, 1250, 1265, 8192, 256, 1200, 4096},
        {"the context caps the budget", 80.0, 1250, 1265, 2000, 256, 735, 2000},
        {"unknown token length: one per audio token", 0.0, 600, 615, 8192, 256, 600, 2048},
        {"a prompt past the context", 80.0, 10, 300, 290, 256, 0, 290},
        {"another minimum", 80.0, 13, 28, 4096, 448, 448, 1024},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const DecodePlan p = plan_decode(c.ms, c.n_audio, c.length, c.limit, c.min_output);
        EXPECT_EQ(p.budget, c.budget);
        EXPECT_EQ(p.cache_rows, c.rows);
    }
}

// The needed size is passed in as 301 and printed as given; it is not the sum of the 30 audio and
// 15 prompt tokens.
TEST(SpeechLlmPlan, TooLongSaysWhatIsNeeded) {
    test::LogCapture log;
    EXPECT_EQ(input_too_long("moss run", 30, 15, 300, 301), SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.contains("moss run: input too long — 30 audio + 15 prompt tokens leave no room for output within "
                     "the 300-token context (need 301). Shorten the audio (see sornak_capabilities.max_audio_ms) "
                     "or split it into segments."));
}

// The suffix counts every text id after the first audio id, not just the tail: 9 ids - 2 prefix -
// 4 audio = 3, so the 4 between the two audio runs is included.
TEST(SpeechLlmPrompt, AudioPositions) {
    AudioPrompt p;
    p.add({1, 2}).add_audio(9, 3).add(4).add_audio(9, 1).add(std::vector<int32_t>{5, 6});
    EXPECT_EQ(p.ids(), (std::vector<int32_t>{1, 2, 9, 9, 9, 4, 9, 5, 6}));
    EXPECT_EQ(p.audio_positions(), (std::vector<int64_t>{2, 3, 4, 6}));
    EXPECT_EQ(p.prefix(), 2);
    EXPECT_EQ(p.n_audio(), 4);
    EXPECT_EQ(p.suffix(), 3);
    EXPECT_FALSE(p.audio_contiguous());
    AudioPrompt q;
    q.add(1).add_audio(9, 2).add(3);
    EXPECT_TRUE(q.audio_contiguous());
    EXPECT_EQ(q.suffix(), 1);
    AudioPrompt none;
    none.add({1, 2, 3});
    EXPECT_EQ(none.prefix(), 3);
    EXPECT_EQ(none.suffix(), 0);
}

}  // namespace
}  // namespace sornak::speech_llm
