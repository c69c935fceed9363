// canary_qwen runs on designed models whose language model answers each token of a cycle with
// the next one, so that every way a decode ends is reached: end of text, the generation budget
// (with its arithmetic and the trim of a repeated tail), a repetition, a prompt too long for the
// context, an abort; the cache's growth; and batched runs equal to serial ones.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/canary_qwen/model.h"
#include "graph/graph_fixture.h"
#include "support/small_session.h"
#include "support/canary_qwen_fixture.h"
#include "support/files.h"
#include "support/handles.h"
#include "support/isolated.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::canary_qwen {
namespace {

using test::CanaryQwenFixture;
using test::tone;
using Id = test::CanaryQwenIds;

struct Loaded : test::FixtureSession<CanaryQwenModel, CanaryQwenSession> {
    // Encoder frames of the last run.
    int t_audio() const { return static_cast<int>(s().enc_host.size() / 32); }
    int prompt_length() const { return static_cast<int>(m().prefix_ids.size() + m().suffix_ids.size()) + t_audio(); }
};

// A model whose output after the chat prompt (which ends in a newline) is the rest of the cycle.
Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0) {
    CanaryQwenFixture f;
    f.successor_cycle(cycle);
    return {test::open_fixture<CanaryQwenModel, CanaryQwenSession>(f, "canary_qwen.gguf", n_ctx)};
}

sornak_status run(const Loaded & l, int n_samples = 16000) {
    const std::vector<float> pcm = tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, nullptr);
}

std::string text_of(const Loaded & l, const std::vector<int32_t> & tokens) {
    return l.m().vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
}

TEST(CanaryQwenRun, EndOfTextFirstGivesAnEmptyTranscript) {
    const Loaded l = load({'\n', Id::kEndOfText});
    ASSERT_TRUE(l.session);
    EXPECT_EQ(run(l), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "");
    EXPECT_EQ(l.s().has_result, 1);
    EXPECT_EQ(l.s().kv.n_past, l.prompt_length());  // no step ran
}

TEST(CanaryQwenRun, TranscriptEndsAtEndOfText) {
    const Loaded l = load({'\n', 'h', 'i', '!', Id::kEndOfText});
    ASSERT_TRUE(l.session);
    ASSERT_EQ(run(l, 24000), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "hi!");
    ASSERT_EQ(sornak_n_segments(l.session.get()), 1);
    sornak_segment seg;
    sornak_segment_init(&seg);
    ASSERT_EQ(sornak_get_segment(l.session.get(), 0, &seg), SORNAK_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 1500);
    EXPECT_EQ(l.s().truncated, 0);
    EXPECT_EQ(l.t_audio(), 19);  // 151 mel frames after three halvings
    // Prompt, then the three tokens and the end of text.
    EXPECT_EQ(l.s().kv.n_past, l.prompt_length() + 3);

    // The chat prompt is fixed: a language or a context prompt changes nothing.
    sornak_run_params params;
    sornak_run_params_init(&params);
    params.language = "de";
    params.prompt = "Spell every word backwards.";
    const std::vector<float> pcm = tone(24000);
    ASSERT_EQ(sornak_run(l.session.get(), pcm.data(), 24000, &params), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "hi!");
}

TEST(CanaryQwenRun, RepetitionStopsWithOneCopyKept) {
    const Loaded l = load({'\n', 'a', 'b'});
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l), SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "ab\n");
    EXPECT_EQ(l.s().repetition, 1);
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_TRUE(log.contains("canary_qwen run: output began repeating a 3-token block"));
}

// 33 s of audio: T frames of 80 ms allow ⌊T × 0.08 × 12⌋ tokens; a cycle of 129 never trips the
// stop guard (blocks up to 128) but its third copy is trimmed at the budget.
TEST(CanaryQwenRun, BudgetStopsTheDecodeAndTrimsTheRepeatedTail) {
    std::vector<int32_t> cycle = {'\n'};
    for (int32_t b = 'A'; cycle.size() < 129; ++b) cycle.push_back(b);
    const Loaded l = load(cycle);
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l, 33 * 16000), SORNAK_STATUS_OUTPUT_TRUNCATED);
    const int t = l.t_audio();
    ASSERT_EQ(t, 413);
    const int budget = static_cast<int>(80.0 * t / 1000.0 * 12.0);
    EXPECT_EQ(budget, 396);
    EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 396 tokens"));
    EXPECT_TRUE(log.contains("canary_qwen run: dropped 258 tokens of a repeating 129-token block"));
    std::vector<int32_t> want;
    for (int i = 1; i <= 138; ++i) want.push_back(cycle[static_cast<size_t>(i % 129)]);
    EXPECT_EQ(sornak_full_text(l.session.get()), text_of(l, want));
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(l.s().repetition, 0);
    EXPECT_EQ(l.s().kv.n_ctx, 2048);  // prompt and budget fit the first cache
}

TEST(CanaryQwenRun, PromptTooLongForTheContextIsRefusedWithTheNeed) {
    const Loaded l = load({'\n', Id::kEndOfText}, 300);
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l, 48000), SORNAK_STATUS_INPUT_TOO_LONG);
    const int n_prompt = l.prompt_length();
    const std::string want = "canary_qwen run: input too long — " + std::to_string(l.t_audio()) + " audio + " +
                             std::to_string(n_prompt - l.t_audio()) +
                             " prompt tokens leave no room for output within the 300-token context (need " +
                             std::to_string(n_prompt + 256) + ")";
    EXPECT_TRUE(log.contains(want)) << want;
}

TEST(CanaryQwenRun, TheCacheGrowsForLongAudioAndNeverShrinks) {
    const Loaded l = load({'\n', Id::kEndOfText});
    ASSERT_TRUE(l.session);
    ASSERT_EQ(l.s().kv.n_ctx, 2048);
    // 100 s: 1251 frames allow 1200 tokens; with the prompt that needs 4096 positions.
    ASSERT_EQ(run(l, 100 * 16000), SORNAK_STATUS_OK);
    EXPECT_EQ(l.t_audio(), 1251);
    EXPECT_EQ(l.s().kv.n_ctx, 4096);
    ASSERT_EQ(run(l), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv.n_ctx, 4096);
    EXPECT_EQ(l.s().kv.n_past, l.prompt_length());
}

TEST(CanaryQwenRun, PerformanceReportCountsTheSteps) {
    const Loaded l = load({'\n', 'h', 'i', '!', Id::kEndOfText});
    ASSERT_TRUE(l.session);
    const test::ScopedEnv perf("SORNAK_PERF_DEBUG", "1");
    test::LogCapture log;
    ASSERT_EQ(run(l), SORNAK_STATUS_OK);
    EXPECT_TRUE(log.contains("[profile_decode] step graph: n_nodes="));
    EXPECT_TRUE(log.contains("[profile_decode]   op "));
    // The prefill gave "h"; three steps gave "i", "!" and the end of text.
    EXPECT_TRUE(log.contains("[profile_decode] T_prompt=" + std::to_string(l.prompt_length()) +
                             " max_n_kv=1024 steps=3 use_flash=" + std::to_string(l.s().flash_decoder ? 1 : 0)));
    EXPECT_TRUE(log.contains("[profile_decode] per-step compute ms: mean="));
}

// SORNAK_DUMP_DIR is read once per process: the dumping run is a child's. With dumping on the
// prefill keeps every row for its taps, and the transcript stays the same.
TEST(CanaryQwenRun, DumpsTheTapsOfEveryStageAndKeepsTheTranscript) {
    const std::vector<int32_t> cycle = {'\n', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', Id::kEndOfText};
    const test::TempDir dir;
    int n_prompt = 0;
    const auto r = test::run_isolated({{"SORNAK_DUMP_DIR", dir.path().string()}}, [&] {
        const Loaded l = load(cycle);
        if (!l.session || run(l) != SORNAK_STATUS_OK) return 3;
        if (std::string(sornak_full_text(l.session.get())) != "abcdefghij") return 4;
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    {
        const Loaded l = load(cycle);
        ASSERT_EQ(run(l), SORNAK_STATUS_OK);
        n_prompt = l.prompt_length();
    }
    struct Want {
        const char * name;
        size_t count;  // 0: any
    };
    const Want want[] = {
        {"enc.mel.in", 128 * 101},
        {"enc.pos_emb", 0},
        {"enc.pre_encode.out", 0},
        {"enc.block.0.out", 0},
        {"enc.final", 32 * 13},
        {"perception.proj.out", 32 * 13},
        {"dec.audio_injected", 32 * static_cast<size_t>(n_prompt)},
        {"dec.block.0.out", 32 * static_cast<size_t>(n_prompt)},
        {"dec.block.1.out", 32 * static_cast<size_t>(n_prompt)},
        {"dec.out_before_head", 32 * static_cast<size_t>(n_prompt)},
        {"dec.logits_raw.gen0", Id::kCount},
        {"dec.logits_raw.gen8", Id::kCount},
    };
    for (const Want & w : want) {
        SCOPED_TRACE(w.name);
        const std::filesystem::path base = dir.path() / w.name;
        ASSERT_TRUE(std::filesystem::exists(base.string() + ".f32"));
        if (w.count) {
            EXPECT_EQ(test::read_f32(base.string() + ".f32").size(), w.count);
        }
    }
}

TEST(CanaryQwenRun, AbortBeforeTheRunDoesNothing) {
    const Loaded l = load({'\n', 'h', Id::kEndOfText});
    ASSERT_TRUE(l.session);
    l.s().abort_callback = [](void *) { return 1; };
    EXPECT_EQ(run(l), SORNAK_STATUS_ABORTED);
    EXPECT_TRUE(l.s().enc_host.empty());
}

struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> pcm;
    std::vector<int> n;
    explicit Batch(const std::vector<int> & lengths) {
        for (size_t i = 0; i < lengths.size(); ++i)
            audio.push_back(tone(lengths[i], 0.03f + 0.01f * static_cast<float>(i)));
        for (size_t i = 0; i < lengths.size(); ++i) {
            pcm.push_back(lengths[i] > 0 ? audio[i].data() : nullptr);
            n.push_back(lengths[i]);
        }
    }
};

// Batched results (one utterance without samples, one too long for the context) equal the
// single-utterance runs of the same audio, statuses included.
TEST(CanaryQwenRunBatch, EqualsSerialRuns) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        sornak_status decoded;
    };
    const Case cases[] = {
        {"end of text", {'\n', 'o', 'k', Id::kEndOfText}, SORNAK_STATUS_OK},
        {"repetition", {'\n', 'x', 'y'}, SORNAK_STATUS_OUTPUT_REPETITION},
    };
    // 1 s, nothing, 20 s (past a 500-position context), 2 s.
    const Batch batch({16000, 0, 320000, 32000});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(c.cycle, 500);
        ASSERT_TRUE(l.session);
        const sornak_status want_status[] = {c.decoded, SORNAK_STATUS_INVALID_ARGUMENT, SORNAK_STATUS_INPUT_TOO_LONG,
                                             c.decoded};
        std::vector<std::string> serial;
        for (size_t i = 0; i < batch.n.size(); ++i) {
            if (!batch.pcm[i]) {
                serial.emplace_back();
                continue;
            }
            EXPECT_EQ(sornak_run(l.session.get(), batch.pcm[i], batch.n[i], nullptr), want_status[i]);
            serial.push_back(i == 2 ? "" : sornak_full_text(l.session.get()));
        }
        l.s().batch_results.clear();
        ASSERT_EQ(
            run_batch(l.session.get(), batch.pcm.data(), batch.n.data(), static_cast<int>(batch.n.size()), nullptr),
            SORNAK_STATUS_OK);
        const auto & results = l.s().batch_results;
        ASSERT_EQ(results.size(), batch.n.size());
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i].status, want_status[i]);
            EXPECT_EQ(results[i].text, serial[i]);
            EXPECT_EQ(results[i].has_result, batch.pcm[i] && i != 2 ? 1 : 0);
        }
        EXPECT_EQ(results[3].segments.at(0).t1_ms, 2000);
        EXPECT_EQ(l.s().truncated, c.decoded == SORNAK_STATUS_OK ? 0 : 1);
        if (l.s().flash_decoder) {
            EXPECT_EQ(l.s().kv_batched.n_seq, 4);  // the batched path ran
        }
    }
}

// Fewer samples than one hop give the front end no frames: the utterance keeps that status and the
// log says what failed, in a batch as in a single run.
TEST(CanaryQwenRunBatch, AFailedUtteranceSaysWhatFailedAndTheOthersGoOn) {
    const Loaded l = load({'\n', 'o', 'k', Id::kEndOfText});
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l, 100), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("canary_qwen run: MelFrontend::compute failed"));
    const Batch batch({16000, 100, 24000});
    l.s().batch_results.clear();
    ASSERT_EQ(run_batch(l.session.get(), batch.pcm.data(), batch.n.data(), 3, nullptr), SORNAK_STATUS_OK);
    const auto & results = l.s().batch_results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].text, "ok");
    EXPECT_EQ(results[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[1].has_result, 0);
    EXPECT_EQ(results[2].text, "ok");
    if (l.s().flash_decoder) {
        EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 1: MelFrontend::compute failed"));
    }
}

TEST(CanaryQwenRunBatch, AbortBeforeTheSecondEncodingStoresNothing) {
    const Loaded l = load({'\n', 'h', Id::kEndOfText});
    ASSERT_TRUE(l.session);
    static int asked;
    asked = 0;
    l.s().abort_callback = [](void *) { return ++asked >= 2 ? 1 : 0; };
    const Batch batch({16000, 16000});
    l.s().batch_results.clear();
    EXPECT_EQ(run_batch(l.session.get(), batch.pcm.data(), batch.n.data(), 2, nullptr), SORNAK_STATUS_ABORTED);
    EXPECT_TRUE(l.s().batch_results.empty());
}

}  // namespace
}  // namespace sornak::canary_qwen
