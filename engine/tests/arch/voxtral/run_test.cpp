// voxtral runs through sornak_run on designed models whose decoder answers each token of a cycle
// with the next one, so the exact answer is known: the transcription, translation and instruction
// prompts token by token, every way a decode ends (end token, budget, repetition), the prompt at
// the context's limit, the step window and cache growing under a long answer, and the prompt
// prefilled in chunks giving what the whole prefill gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run.h"
#include "graph/graph_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/small_session.h"
#include "support/voxtral_fixture.h"

namespace sornak::voxtral {
namespace {

using test::tone;
using test::VoxtralFixture;

int32_t id(const std::string & piece) { return VoxtralFixture::id(piece); }
const int32_t kEos = id("</s>");
const int32_t kTranscribe = id("[TRANSCRIBE]");
const int32_t kInstEnd = id("[/INST]");

using Loaded = test::FixtureSession<VoxtralModel, VoxtralSession>;

Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0) {
    VoxtralFixture f;
    if (!cycle.empty()) f.successor_cycle(cycle);
    return test::open_fixture<VoxtralModel, VoxtralSession>(f, "voxtral.gguf", n_ctx);
}

sornak_status run(const Loaded & l, int n_samples = 16000, const sornak_run_params * params = nullptr) {
    const std::vector<float> pcm = tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, params);
}

std::string text(const Loaded & l) { return sornak_full_text(l.session.get()); }

sornak_run_params task(sornak_task kind, const char * prompt = nullptr, const char * target = nullptr,
                       const char * language = nullptr) {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.task = kind;
    p.prompt = prompt;
    p.target_language = target;
    p.language = language;
    return p;
}

// bos, "[INST]", "[BEGIN_AUDIO]", n placeholders, then `tail`.
std::vector<int32_t> prompt_ids(int n_audio, const std::vector<int32_t> & tail) {
    std::vector<int32_t> ids = {id("<s>"), id("[INST]"), id("[BEGIN_AUDIO]")};
    ids.insert(ids.end(), static_cast<size_t>(n_audio), id("[AUDIO]"));
    ids.insert(ids.end(), tail.begin(), tail.end());
    return ids;
}

// Each kind of prompt, its exact tokens, and the answer that follows its last token.
TEST(VoxtralRun, EachPromptKindHasItsTokensAndAnswer) {
    const auto bytes = [](const char * s) {
        std::vector<int32_t> v;
        for (; *s; ++s) v.push_back(static_cast<unsigned char>(*s));
        return v;
    };
    const auto join = [](std::vector<int32_t> a, const std::vector<int32_t> & b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<int32_t> translate = {id("Translate"), id("Ġthis"), id("Ġto")};
    struct Case {
        const char * what;
        sornak_run_params params;
        std::vector<int32_t> tail;  // after the placeholders
    };
    const Case cases[] = {
        {"plain transcription", task(SORNAK_TASK_TRANSCRIBE), {kInstEnd, kTranscribe}},
        {"transcription in a given language", task(SORNAK_TASK_TRANSCRIBE, nullptr, nullptr, "fr"),
         join(join({kInstEnd, id("lang")}, bytes(":fr")), {kTranscribe})},
        {"translation into a named language", task(SORNAK_TASK_TRANSLATE, nullptr, "de"),
         join(translate, {id("ĠGerman"), '.', kInstEnd})},
        {"translation into a code the table lacks", task(SORNAK_TASK_TRANSLATE, nullptr, "ja"),
         join(join(translate, bytes(" ja.")), {kInstEnd})},
        {"translation without a target", task(SORNAK_TASK_TRANSLATE),
         join(translate, join(bytes(" English."), {kInstEnd}))},
        {"an instruction", task(SORNAK_TASK_INSTRUCT, "hi world"), join(bytes("hi"), {id("Ġworld"), kInstEnd})},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t last = c.tail.back();
        const Loaded l = load({last, id("Ġhello"), id("Ġworld"), kEos});
        ASSERT_TRUE(l.session);
        // 1.5 s: two whole windows of 10 audio tokens.
        ASSERT_EQ(run(l, 24000, &c.params), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), "hello world");
        EXPECT_EQ(l.s().raw_text, " hello world");
        EXPECT_EQ(l.s().truncated, 0);
        ASSERT_EQ(sornak_n_segments(l.session.get()), 1);
        EXPECT_EQ(l.s().segments[0].t0_ms, 0);
        EXPECT_EQ(l.s().segments[0].t1_ms, 1500);
        EXPECT_EQ(l.s().audio_embeds.size(), 20u * 32u);

        const std::vector<int32_t> want = prompt_ids(20, c.tail);
        std::string instruction;
        speech_llm::AudioPrompt prompt;
        if (build_instruction(&c.params, &instruction))
            ASSERT_EQ(build_instruction_prompt(l.m(), instruction, 20, &prompt), SORNAK_STATUS_OK);
        else
            ASSERT_EQ(build_transcription_prompt(l.m(), c.params.language, 20, &prompt), SORNAK_STATUS_OK);
        EXPECT_EQ(prompt.ids(), want);
        EXPECT_EQ(prompt.prefix(), 3);
        EXPECT_EQ(prompt.n_audio(), 20);
        // The prompt, then the two answer tokens fed back through steps.
        EXPECT_EQ(l.s().kv.n_past, static_cast<int>(want.size()) + 2);
    }
}

TEST(VoxtralRun, InstructionTable) {
    struct Case {
        sornak_run_params params;
        bool made;
        const char * text;
    };
    const Case cases[] = {
        {task(SORNAK_TASK_TRANSCRIBE, "ignored"), false, ""},
        {task(SORNAK_TASK_INSTRUCT, "Summarise."), true, "Summarise."},
        {task(SORNAK_TASK_INSTRUCT, ""), true, ""},
        {task(SORNAK_TASK_INSTRUCT), false, ""},
        {task(SORNAK_TASK_TRANSLATE, nullptr, "pt"), true, "Translate this to Portuguese."},
        {task(SORNAK_TASK_TRANSLATE, nullptr, "hi"), true, "Translate this to Hindi."},
        {task(SORNAK_TASK_TRANSLATE, nullptr, "EN"), true, "Translate this to EN."},
        {task(SORNAK_TASK_TRANSLATE, nullptr, ""), true, "Translate this to English."},
    };
    for (const Case & c : cases) {
        std::string got = "stale";
        EXPECT_EQ(build_instruction(&c.params, &got), c.made);
        EXPECT_EQ(got, c.text);
    }
    std::string got = "stale";
    EXPECT_FALSE(build_instruction(nullptr, &got));
    EXPECT_EQ(got, "");
}

// Prompting text never carries control tokens: the core refuses such a run, and the prompt
// builder refuses the instruction on its own too.
TEST(VoxtralRun, AnInstructionHoldingAControlTokenIsRefused) {
    const Loaded l = load({kInstEnd, id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    const sornak_run_params p = task(SORNAK_TASK_INSTRUCT, "say [INST] twice");
    EXPECT_NE(run(l, 16000, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().has_result, 0);
    test::LogCapture log;
    speech_llm::AudioPrompt prompt;
    EXPECT_NE(build_instruction_prompt(l.m(), p.prompt, 10, &prompt), SORNAK_STATUS_OK);
    EXPECT_TRUE(log.contains("voxtral: failed to encode instruction text"));
}

// A cycle of distinct tokens without the end token: bytes 1 … 255 after the prompt's last token.
std::vector<int32_t> long_cycle(int32_t first) {
    std::vector<int32_t> cycle = {first};
    for (int32_t b = 1; b < 256; ++b) cycle.push_back(b);
    return cycle;
}

TEST(VoxtralRun, EndingsOfTheDecode) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        sornak_status status;
        int tokens;  // of the cycle after "[TRANSCRIBE]", in order round the cycle
        const char * logged;
    };
    const Case cases[] = {
        {"the end token at once", {kTranscribe, kEos}, SORNAK_STATUS_OK, 0, nullptr},
        // 448 tokens, however short the audio.
        {"the budget", long_cycle(kTranscribe), SORNAK_STATUS_OUTPUT_TRUNCATED, 448,
         "voxtral run: output truncated at 448 tokens"},
        {"a repetition keeps one copy",
         {kTranscribe, 'a', 'b'},
         SORNAK_STATUS_OUTPUT_REPETITION,
         3,
         "voxtral run: output began repeating a 3-token block"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(c.cycle);
        ASSERT_TRUE(l.session);
        test::LogCapture log;
        EXPECT_EQ(run(l), c.status);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        std::vector<int32_t> want;
        for (int i = 1; i <= c.tokens; ++i) want.push_back(c.cycle[static_cast<size_t>(i) % c.cycle.size()]);
        EXPECT_EQ(l.s().raw_text, l.m().vocab.decode(want.data(), static_cast<int32_t>(want.size())));
        EXPECT_EQ(l.s().truncated, c.status == SORNAK_STATUS_OK ? 0 : 1);
        EXPECT_EQ(l.s().repetition, c.status == SORNAK_STATUS_OUTPUT_REPETITION ? 1 : 0);
        EXPECT_EQ(l.s().has_result, 1);
        ASSERT_EQ(sornak_n_segments(l.session.get()), 1);
        // 1 s is one whole window.
        EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
        EXPECT_EQ(l.s().audio_embeds.size(), 10u * 32u);
    }
}

// 1 s of audio: 10 audio tokens and 5 prompt tokens, which with the 448-token output reserve
// need a context of 463.
TEST(VoxtralRun, APromptAtTheContextLimitRunsAndOneMoreTokenIsRefused) {
    {
        const Loaded l = load({kTranscribe, id("Ġhello"), kEos}, 463);
        ASSERT_TRUE(l.session);
        EXPECT_EQ(run(l), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), "hello");
    }
    const Loaded l = load({kTranscribe, id("Ġhello"), kEos}, 462);
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.contains("voxtral run: input too long — 10 audio tokens + 5 prompt exceed the 462-token context (need 463 "
                     "incl. generation reserve). Shorten the audio (see sornak_capabilities.max_audio_ms) or split it "
                     "into segments."));
    EXPECT_EQ(l.s().has_result, 0);
    // A language's tokens count too.
    const sornak_run_params p = task(SORNAK_TASK_TRANSCRIBE, nullptr, nullptr, "fr");
    const Loaded wide = load({kTranscribe, kEos}, 467);
    ASSERT_TRUE(wide.session);
    EXPECT_EQ(run(wide, 16000, &p), SORNAK_STATUS_OK);
    const Loaded narrow = load({kTranscribe, kEos}, 466);
    ASSERT_TRUE(narrow.session);
    EXPECT_EQ(run(narrow, 16000, &p), SORNAK_STATUS_INPUT_TOO_LONG);
}

// An instruction's answer may run to the context's end: the step window doubles from 1024 to the
// context of 1100, and a cache that was too small first is remade and then grown.
TEST(VoxtralRun, ALongAnswerGrowsTheStepWindowAndTheCache) {
    const std::vector<int32_t> cycle = long_cycle(kInstEnd);
    const Loaded l = load(cycle, 1100);
    ASSERT_TRUE(l.session);
    causal_lm::kv_free(&l.s().kv);
    ASSERT_TRUE(causal_lm::kv_init(&l.s().kv, l.m().backends.primary, 256, 2, 8, 2, 1));
    const sornak_run_params p = task(SORNAK_TASK_INSTRUCT, "hi");
    // bos, "[INST]", "[BEGIN_AUDIO]", 10 placeholders, "h", "i", "[/INST]": 16 tokens.
    test::LogCapture log;
    EXPECT_EQ(run(l, 16000, &p), SORNAK_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("voxtral run: output truncated at 1084 tokens"));
    // The answer goes round the cycle (its repeats at the budget are trimmed).
    const std::vector<int32_t> round(cycle.begin() + 1, cycle.end());
    EXPECT_EQ(l.s().raw_text.rfind(l.m().vocab.decode(round.data(), static_cast<int32_t>(round.size())), 0), 0u);
    EXPECT_EQ(l.s().kv.n_ctx, 1100);
    EXPECT_EQ(l.s().kv.n_past, 16 + 1083);
}

// With prefill chunks of 8 rows, a 19-token instruction prompt (3 text tokens, 10 audio rows, 6
// text tokens) goes in three chunks that straddle the audio; random weights make the answer
// depend on every row, and it is the whole prefill's answer.
TEST(VoxtralRun, APromptInChunksAnswersLikeTheWholePrompt) {
    const sornak_run_params p = task(SORNAK_TASK_TRANSLATE, nullptr, "de");
    const Loaded l = load({});
    ASSERT_TRUE(l.session);
    const sornak_status whole = run(l, 16000, &p);
    const std::string want = l.s().raw_text;
    test::ScopedEnv chunk("SORNAK_PREFILL_CHUNK", "8");
    test::LogCapture log;
    EXPECT_EQ(run(l, 16000, &p), whole);
    EXPECT_TRUE(log.contains("voxtral prefill: 19 tokens in 3 chunks of 8"));
    EXPECT_EQ(l.s().raw_text, want);
    EXPECT_FALSE(want.empty());
}

// Windows of three seconds of samples whose encoder is built for the 100 frames of one second:
// the encoder reads the frames it was built for, window after window, and the run answers.
TEST(VoxtralRun, WindowsOfMoreSamplesThanTheEncoderReadsRun) {
    VoxtralFixture f;
    f.window_samples = 48000;
    f.successor_cycle({kTranscribe, id("Ġhello"), id("Ġworld"), kEos});
    const Loaded l = test::open_fixture<VoxtralModel, VoxtralSession>(f, "voxtral.gguf");
    ASSERT_TRUE(l.session);
    struct Case {
        int n_samples;
        size_t windows;
    };
    for (const Case c : {Case{16000, 1}, Case{48000, 1}, Case{64000, 2}}) {
        SCOPED_TRACE(c.n_samples);
        ASSERT_EQ(run(l, c.n_samples), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), "hello world");
        EXPECT_EQ(l.s().audio_embeds.size(), c.windows * 10u * 32u);
    }
}

TEST(VoxtralRun, AnAbortBeforeTheRunDoesNothing) {
    const Loaded l = load({kTranscribe, id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    l.s().abort_callback = [](void *) { return 1; };
    EXPECT_EQ(run(l), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    EXPECT_TRUE(l.s().audio_embeds.empty());
}

}  // namespace
}  // namespace sornak::voxtral
