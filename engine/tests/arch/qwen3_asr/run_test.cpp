// qwen3_asr runs through sornak_run on designed models whose decoder answers each token of a
// cycle with the next one, so the exact answer is known: the split into language and transcript,
// a forced language, every way a decode ends (end token, budget, repetition) and each refusal
// (audio too long for the context, with the need; an unknown language; an abort). The prompt
// layout, the context prompt and the answer split as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/qwen3_asr/run.h"
#include "graph/graph_fixture.h"
#include "support/files.h"
#include "support/handles.h"
#include "support/isolated.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/qwen3_asr_fixture.h"
#include "support/small_session.h"

namespace sornak::qwen3_asr {
namespace {

using test::Qwen3AsrFixture;
using test::tone;

int32_t id(const std::string & piece) { return Qwen3AsrFixture::id(piece); }
const int32_t kEos = Qwen3AsrFixture::id("<|endoftext|>");
const int32_t kNewline = '\n';

using Loaded = test::FixtureSession<QwenAsrModel, QwenAsrSession>;

Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0) {
    Qwen3AsrFixture f;
    f.successor_cycle(cycle);
    return test::open_fixture<QwenAsrModel, QwenAsrSession>(f, "qwen3_asr.gguf", n_ctx);
}

sornak_status run(const Loaded & l, int n_samples = 16000, const sornak_run_params * params = nullptr) {
    const std::vector<float> pcm = tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, params);
}

std::string text(const Loaded & l) { return sornak_full_text(l.session.get()); }

// Audio tokens of n samples: the front end's frames through the chunk geometry.
int32_t audio_tokens(const Loaded & l, int n_samples) {
    const std::vector<float> pcm = tone(n_samples);
    std::vector<float> mel;
    int mels = 0, frames = 0;
    EXPECT_EQ(l.m().frontend->compute(pcm.data(), pcm.size(), mel, mels, frames, 1, 0), 0);
    return chunk_geometry(frames, l.m().hparams).n_audio;
}

TEST(Qwen3AsrRun, TheAnswerSplitsIntoLanguageAndTranscript) {
    struct Case {
        const char * what;
        std::vector<int32_t> answer;  // after the prompt's newline, up to the end token
        std::string text;
        std::string language;
    };
    const Case cases[] = {
        {"language line and transcript",
         {id("language"), id("ĠEnglish"), id("<asr_text>"), id("Ġhello"), id("Ġworld")},
         " hello world",
         "en"},
        {"a language name outside the table",
         {id("language"), id("Ġhello"), id("<asr_text>"), id("Ġworld")},
         " world",
         ""},
        {"no <asr_text>: the whole answer", {id("Ġhello"), id("Ġworld")}, " hello world", ""},
        {"the end token at once", {}, "", ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> cycle = {kNewline};
        cycle.insert(cycle.end(), c.answer.begin(), c.answer.end());
        cycle.push_back(kEos);
        const Loaded l = load(cycle);
        ASSERT_TRUE(l.session);
        ASSERT_EQ(run(l, 24000), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), c.text);
        EXPECT_EQ(l.s().language, c.language);
        EXPECT_EQ(l.s().truncated, 0);
        std::string raw;
        for (int32_t t : c.answer) raw += l.m().vocab.decode(&t, 1);
        EXPECT_EQ(l.s().raw_text, raw);
        ASSERT_EQ(sornak_n_segments(l.session.get()), 1);
        EXPECT_EQ(l.s().segments[0].t0_ms, 0);
        EXPECT_EQ(l.s().segments[0].t1_ms, 1500);
        EXPECT_EQ(l.s().segments[0].text, c.text);
        EXPECT_EQ(sornak_n_tokens(l.session.get()), 0);
        // 1.5 s: 150 frames, two chunks of 13 and 7 audio tokens; the prompt, then every answer
        // token but the last was fed through a step.
        EXPECT_EQ(l.s().audio_embeds.size(), 20u * 32u);
        EXPECT_EQ(l.s().kv.n_past, 15 + 20 + static_cast<int>(c.answer.size()));
    }
}

TEST(Qwen3AsrRun, AForcedLanguageEndsThePromptInItsHint) {
    // With the hint the prompt ends in "<asr_text>"; the answer is the transcript alone, and the
    // language is not detected from it.
    const Loaded l = load({id("<asr_text>"), id("Ġhello"), id("language"), id("ĠGerman"), kEos});
    ASSERT_TRUE(l.session);
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.language = "de";
    ASSERT_EQ(run(l, 16000, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(text(l), " hellolanguage German");
    EXPECT_EQ(l.s().language, "");
    // The hint's tokens are the encoding of "language German" and the "<asr_text>" id.
    std::vector<int32_t> hint;
    ASSERT_EQ(render_language_hint(l.m().vocab, "de", &hint), SORNAK_STATUS_OK);
    EXPECT_EQ(hint, (std::vector<int32_t>{id("language"), id("ĠGerman"), id("<asr_text>")}));
    EXPECT_EQ(l.s().kv.n_past, 15 + 13 + 3 + 3);
}

TEST(Qwen3AsrRun, UnknownLanguagesAreRefused) {
    const Loaded l = load({kNewline, kEos});
    ASSERT_TRUE(l.session);
    for (const char * code : {"xx", "DE"}) {
        SCOPED_TRACE(code);
        sornak_run_params p;
        sornak_run_params_init(&p);
        p.language = code;
        test::LogCapture log;
        EXPECT_EQ(run(l, 16000, &p), SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains(std::string("qwen3_asr: no canonical publisher name for language=\"") + code + "\""));
        EXPECT_EQ(l.s().has_result, 0);
    }
}

// A cycle of 129 distinct tokens never trips the repetition guard (blocks up to 128) and has no
// end token: the decode stops at the budget of 256 tokens (1 s allows 12, the minimum is 256).
TEST(Qwen3AsrRun, TheBudgetStopsADecodeWithoutAnEndToken) {
    std::vector<int32_t> cycle = {kNewline};
    for (int32_t b = 'A'; cycle.size() < 129; ++b) cycle.push_back(b);
    const Loaded l = load(cycle);
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("qwen3_asr run: output truncated at 256 tokens"));
    std::vector<int32_t> want;
    for (int i = 1; i <= 256; ++i) want.push_back(cycle[static_cast<size_t>(i % 129)]);
    EXPECT_EQ(text(l), l.m().vocab.decode(want.data(), static_cast<int32_t>(want.size())));
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(l.s().repetition, 0);
    EXPECT_EQ(l.s().has_result, 1);
}

TEST(Qwen3AsrRun, ARepetitionStopsWithOneCopyKept) {
    const Loaded l = load({kNewline, 'a', 'b'});
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(text(l), "ab\n");
    EXPECT_EQ(l.s().repetition, 1);
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_TRUE(log.contains("qwen3_asr run: output began repeating a 3-token block"));
}

// A context of 300: 15 fixed tokens and 256 output tokens leave 29 audio tokens.
TEST(Qwen3AsrRun, AudioTooLongForTheContextIsRefusedWithTheNeed) {
    const Loaded l = load({kNewline, 'o', 'k', kEos}, 300);
    ASSERT_TRUE(l.session);
    int fits = 0, too_long = 0;
    for (int n = 16000; n < 48000 && (!fits || !too_long); n += 160) {
        const int32_t tokens = audio_tokens(l, n);
        if (tokens == 29) fits = n;
        if (tokens == 30 && !too_long) too_long = n;
    }
    ASSERT_TRUE(fits && too_long);
    EXPECT_EQ(run(l, fits), SORNAK_STATUS_OK);
    EXPECT_EQ(text(l), "ok");
    test::LogCapture log;
    EXPECT_EQ(run(l, too_long), SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.contains("qwen3_asr run: input too long — 30 audio + 15 prompt tokens leave no room for output "
                     "within the 300-token context (need 301)"));
    EXPECT_EQ(l.s().has_result, 0);
    // A hint counts too: "de" adds three tokens.
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.language = "de";
    EXPECT_EQ(run(l, fits, &p), SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(
        log.contains("29 audio + 18 prompt tokens leave no room for output within the 300-token context "
                     "(need 303)"));
}

TEST(Qwen3AsrRun, VocabularyAndPromptGoIntoTheSystemTurn) {
    const Loaded l = load({kNewline, 'o', 'k', kEos});
    ASSERT_TRUE(l.session);
    const char * terms[] = {"hello", "world"};
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    p.prompt = "hi";
    ASSERT_EQ(run(l, 16000, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(text(l), "ok");
    std::vector<int32_t> context;
    ASSERT_EQ(build_context_prompt(l.m().vocab, &p, 100, &context), SORNAK_STATUS_OK);
    std::vector<int32_t> want;
    ASSERT_EQ(l.m().vocab.encode("hello world", &want), SORNAK_STATUS_OK);
    std::vector<int32_t> prompt_ids;
    ASSERT_EQ(l.m().vocab.encode(" hi", &prompt_ids), SORNAK_STATUS_OK);
    want.insert(want.end(), prompt_ids.begin(), prompt_ids.end());
    EXPECT_EQ(context, want);
    // The prompt held the context: 15 fixed tokens, 13 audio tokens, the context, two steps.
    EXPECT_EQ(l.s().kv.n_past, 15 + 13 + static_cast<int>(context.size()) + 2);
}

TEST(Qwen3AsrRun, ContextPromptTable) {
    const Loaded l = load({kNewline, kEos});
    ASSERT_TRUE(l.session);
    const Tokenizer & tok = l.m().vocab;
    const auto ids = [&](const char * s) {
        std::vector<int32_t> v;
        EXPECT_EQ(tok.encode(s, &v), SORNAK_STATUS_OK);
        return v;
    };
    const char * both[] = {"hello", nullptr, "", "world"};
    struct Case {
        const char * what;
        const char * const * vocabulary;
        int n;
        const char * prompt;
        int32_t budget;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"terms joined by a space, null and empty ones skipped", both, 4, nullptr, 100, ids("hello world")},
        {"a prompt alone keeps no leading space", nullptr, 0, "hi there", 100, ids("hi there")},
        {"no budget keeps nothing", both, 4, "hi", 0, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        sornak_run_params p;
        sornak_run_params_init(&p);
        p.vocabulary = c.vocabulary;
        p.n_vocabulary = c.n;
        p.prompt = c.prompt;
        std::vector<int32_t> got = {1, 2, 3};
        ASSERT_EQ(build_context_prompt(tok, &p, c.budget, &got), SORNAK_STATUS_OK);
        EXPECT_EQ(got, c.want);
    }
    std::vector<int32_t> got = {1};
    EXPECT_EQ(build_context_prompt(tok, nullptr, 100, &got), SORNAK_STATUS_OK);
    EXPECT_TRUE(got.empty());
}

TEST(Qwen3AsrRun, ChatPromptLayoutTable) {
    Hparams hp;
    hp.audio_token_id = 500;
    hp.audio_start_token_id = 501;
    hp.audio_end_token_id = 502;
    ChatTokens c;
    c.im_start = 600, c.im_end = 601, c.newline = 10, c.system = 602, c.user = 603, c.assistant = 604;
    struct Case {
        const char * what;
        int32_t n_audio;
        std::vector<int32_t> context;
        std::vector<int32_t> hint;
        bool forced;
    };
    const Case cases[] = {
        {"audio alone", 3, {}, {}, false},
        {"context and hint", 2, {7, 8}, {40, 41}, true},
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.what);
        const speech_llm::AudioPrompt p = build_chat_prompt(hp, c, k.n_audio, k.context, k.forced ? &k.hint : nullptr);
        std::vector<int32_t> want = {600, 602, 10};
        want.insert(want.end(), k.context.begin(), k.context.end());
        for (int32_t x : {601, 10, 600, 603, 10, 501}) want.push_back(x);
        want.insert(want.end(), static_cast<size_t>(k.n_audio), 500);
        for (int32_t x : {502, 601, 10, 600, 604, 10}) want.push_back(x);
        want.insert(want.end(), k.hint.begin(), k.hint.end());
        EXPECT_EQ(p.ids(), want);
        // Nine fixed tokens come before the placeholders (the tenth of the prompt's list is the first).
        const int32_t start = 9 + static_cast<int32_t>(k.context.size());
        EXPECT_EQ(p.prefix(), start);
        EXPECT_EQ(p.n_audio(), k.n_audio);
        EXPECT_EQ(p.length(), 15 + static_cast<int32_t>(k.context.size() + k.hint.size()) + k.n_audio);
        ASSERT_EQ(p.audio_positions().size(), static_cast<size_t>(k.n_audio));
        EXPECT_EQ(p.audio_positions().back(), start + k.n_audio - 1);
    }
}

TEST(Qwen3AsrRun, AnswerSplitTable) {
    struct Case {
        const char * raw;
        bool forced;
        const char * text;
        const char * language;
    };
    const Case cases[] = {
        {"language English<asr_text> it works", false, " it works", "en"},
        {"language Cantonese \t\n<asr_text>x", false, "x", "yue"},
        {"language english<asr_text>x", false, "x", ""},
        {"language English<asr_text>x", true, "x", ""},
        {"<asr_text>x language German", false, "x language German", ""},
        {"no tag at all", false, "no tag at all", ""},
        {"language German<asr_text>a<asr_text>b", false, "a<asr_text>b", "de"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.raw);
        const Answer a = split_answer(c.raw, c.forced);
        EXPECT_EQ(a.text, c.text);
        EXPECT_EQ(a.language, c.language);
    }
}

TEST(Qwen3AsrRun, AbortBeforeTheRunDoesNothing) {
    const Loaded l = load({kNewline, 'h', kEos});
    ASSERT_TRUE(l.session);
    l.s().abort_callback = [](void *) { return 1; };
    EXPECT_EQ(run(l), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    EXPECT_TRUE(l.s().audio_embeds.empty());
}

TEST(Qwen3AsrRun, PerformanceReportCountsTheSteps) {
    const Loaded l = load({kNewline, 'h', 'i', kEos});
    ASSERT_TRUE(l.session);
    const test::ScopedEnv perf("SORNAK_PERF_DEBUG", "1");
    test::LogCapture log;
    ASSERT_EQ(run(l), SORNAK_STATUS_OK);
    EXPECT_TRUE(log.contains("qwen3_asr perf breakdown:"));
    EXPECT_TRUE(log.contains("(2 steps,"));
    EXPECT_TRUE(log.contains("prefill_compute"));
    EXPECT_TRUE(log.contains("(T_prompt=28)"));
    EXPECT_TRUE(log.contains("(416 floats)"));
}

// Runs the forced model once with whatever dumping the process was started with; reports through
// its exit code: 0 when the transcript is the forced one.
TEST(Qwen3AsrRunProbe, DISABLED_DumpingRun) {
    const Loaded l = load({kNewline, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', kEos});
    if (!l.session || run(l) != SORNAK_STATUS_OK) std::_Exit(3);
    std::_Exit(std::string(sornak_full_text(l.session.get())) == "abcdefghij" ? 0 : 4);
}

// SORNAK_DUMP_DIR is read once per process: the dumping run goes in a process started afresh.
// With dumping on every prompt row goes through the blocks, and the transcript stays the same.
// Every description lists its shape outermost first, the host dumps as the graph tensors.
TEST(Qwen3AsrRun, DumpsTheTapsOfEveryStageAndKeepsTheTranscript) {
    const test::TempDir dir;
    const auto r =
        test::run_test_afresh({{"SORNAK_DUMP_DIR", dir.path().string()}}, "Qwen3AsrRunProbe.DISABLED_DumpingRun");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const int t = 15 + 13;
    const std::string prompt_rows = "[" + std::to_string(t) + ", 32]";
    struct Want {
        const char * name;
        size_t count;
        std::string shape;  // empty: not checked
    };
    // One second: one chunk of 100 frames, 13 audio tokens of 16 values.
    const Want want[] = {
        {"enc.mel.in", 16 * 100, "[16, 100]"},
        {"enc.subsample.out", 16 * 13, "[1, 13, 16]"},
        {"enc.pos_add.out", 16 * 13, "[13, 16]"},
        {"enc.block.0.out", 16 * 13, "[13, 16]"},
        {"enc.block.1.out", 16 * 13, "[13, 16]"},
        {"enc.ln_post.out", 16 * 13, "[13, 16]"},
        {"enc.proj.out", 32 * 13, "[13, 32]"},
        {"dec.token_emb", 32 * t, prompt_rows},
        {"dec.audio_injected", 32 * t, prompt_rows},
        {"dec.block.0.out", 32 * t, prompt_rows},
        {"dec.block.1.out", 32 * t, prompt_rows},
        {"dec.out_before_head", 32 * t, prompt_rows},
        {"dec.logits_raw", 0, ""},
    };
    for (const Want & w : want) {
        SCOPED_TRACE(w.name);
        const std::string base = (dir.path() / w.name).string();
        ASSERT_TRUE(std::filesystem::exists(base + ".f32"));
        if (w.count) {
            EXPECT_EQ(test::read_f32(base + ".f32").size(), w.count);
        }
        if (!w.shape.empty()) {
            EXPECT_EQ(test::dump_shape(base + ".json"), w.shape);
        }
    }
}

}  // namespace
}  // namespace sornak::qwen3_asr
