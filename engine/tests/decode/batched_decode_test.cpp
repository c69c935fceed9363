// The two batched greedy decoders on a small random language model: every utterance of a batch
// gets exactly what decoding it alone gives (early stops at different steps, inactive rows, the
// budget, the window and the cache cap), and the aborts and edge cases of each loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "decode/encdec_decode.h"
#include "decode/lm_decode.h"
#include "graph/causal_lm.h"
#include "support/backend.h"
#include "support/isolated.h"
#include "support/log_capture.h"
#include "support/tiny_lm.h"

namespace sornak {
namespace {

using test::LmStepGraph;
using test::LmWeights;
using Tokens = std::vector<int32_t>;

test::LmShape model_shape() {
    test::LmShape s;
    s.n_layer = 2;
    s.vocab = 24;
    s.scale = 2.0f;  // lively enough that utterances differ
    return s;
}

// Per-utterance embedding offsets stand in for each utterance's audio.
std::vector<float> offset_of(int utterance, int64_t hidden) {
    std::vector<float> v(static_cast<size_t>(hidden));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = 0.8f * static_cast<float>(((i * 7 + static_cast<size_t>(utterance) * 5) % 11)) / 11.0f - 0.4f;
    return v;
}

std::vector<float> offsets_of(const std::vector<int> & utterances, int64_t hidden) {
    std::vector<float> all;
    for (int u : utterances) {
        const auto v = offset_of(u, hidden);
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

// The end-of-text candidate whose first appearances in the sequences are most varied.
int32_t varied_stop_token(const std::vector<Tokens> & seqs, int64_t vocab) {
    int32_t best = 0;
    size_t best_kinds = 0;
    for (int32_t v = 0; v < vocab; ++v) {
        std::set<long> firsts;
        for (const auto & s : seqs) {
            const auto it = std::find(s.begin(), s.end(), v);
            firsts.insert(it == s.end() ? -1 : static_cast<long>(it - s.begin()));
        }
        if (firsts.size() > best_kinds) best = v, best_kinds = firsts.size();
    }
    return best;
}

class BatchedDecodeTest : public ::testing::Test {
  protected:
    explicit BatchedDecodeTest(const test::LmShape & shape = model_shape())
        : w(shape, test::cpu_backend()), sched(test::make_scheduler(test::cpu_backend())) {
        session.n_threads = 2;  // a tiny model: more threads only wait on each other
    }

    LmWeights w;
    ggml_backend_sched_ptr sched;
    SessionCore session;
};

// ---- encoder-decoder driver ----

struct EncDecResult {
    sornak_status status = SORNAK_STATUS_OK;
    std::vector<Tokens> out;
    std::vector<uint8_t> outcomes;
    int steps = 0;
    std::vector<int> windows;  // every window the job was asked for
};

class EncDecDecodeTest : public BatchedDecodeTest {
  protected:
    using BatchedDecodeTest::BatchedDecodeTest;

    // `refuse_call` > 0: that call of the step job fails as an allocation would.
    EncDecResult run(const std::vector<int> & utterances, const std::vector<uint8_t> & active, int budget, int cap,
                     int32_t eot, int w0 = 4, const Tokens & prompt = {1, 2, 3}, size_t refuse_call = 0) {
        const int b = static_cast<int>(utterances.size());
        KvCache cache;
        EXPECT_TRUE(causal_lm::kv_init_batched(&cache, test::cpu_backend(), cap, w.hp.n_kv_head, w.hp.head_dim,
                                               w.shape.n_layer, b, 1));
        EncDecResult r;
        LmStepGraph g;
        const auto offsets = offsets_of(utterances, w.shape.hidden);
        const EncDecStepJob job = [&](int n_kv, EncDecStepIO & io) {
            r.windows.push_back(n_kv);
            if (r.windows.size() == refuse_call) return SORNAK_STATUS_OUT_OF_MEMORY;
            g = test::build_step_graph(w, cache, n_kv, b);
            if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
            ggml_backend_sched_reset(sched.get());
            if (!ggml_backend_sched_alloc_graph(sched.get(), g.graph)) return SORNAK_STATUS_OUT_OF_MEMORY;
            ggml_backend_tensor_set(g.offsets, offsets.data(), 0, ggml_nbytes(g.offsets));
            io = {g.tokens, g.positions, g.write_index, g.mask, g.next_token, g.graph};
            return SORNAK_STATUS_OK;
        };
        r.out.assign(utterances.size(), {});
        r.status = encdec_decode_batched(session, sched.get(), job, prompt, static_cast<int>(prompt.size()), w0, budget,
                                         cap, eot, b, active, r.out, &r.steps, &r.outcomes);
        causal_lm::kv_free(&cache);
        return r;
    }
};

TEST_F(EncDecDecodeTest, EachUtteranceDecodesAsItWouldAlone) {
    const std::vector<int> utts{0, 1, 2, 3};
    const int budget = 12, cap = 16;
    std::vector<Tokens> pilot;
    for (int u : utts) pilot.push_back(run({u}, {1}, budget, cap, -1).out[0]);
    const int32_t eot = varied_stop_token(pilot, w.shape.vocab);

    const EncDecResult batch = run(utts, {1, 1, 1, 1}, budget, cap, eot);
    ASSERT_EQ(batch.status, SORNAK_STATUS_OK);
    std::set<size_t> lengths;
    bool ended = false, truncated = false;
    for (size_t i = 0; i < utts.size(); ++i) {
        const EncDecResult alone = run({utts[i]}, {1}, budget, cap, eot);
        EXPECT_EQ(batch.out[i], alone.out[0]) << "utterance " << i;
        EXPECT_EQ(batch.outcomes[i], alone.outcomes[0]) << "utterance " << i;
        EXPECT_LE(batch.out[i].size(), static_cast<size_t>(budget));
        lengths.insert(batch.out[i].size());
        ended |= batch.outcomes[i] == kDecodeFinished;
        truncated |= batch.outcomes[i] == kDecodeTruncated;
    }
    EXPECT_GE(lengths.size(), 2u) << "the utterances should stop at different steps";
    EXPECT_TRUE(ended && truncated);
    // Three prompt steps and at most budget - 1 generation steps; the window doubled 4 → 8 → 16.
    EXPECT_LE(batch.steps, 3 + budget - 1);
    EXPECT_EQ(batch.windows, (std::vector<int>{4, 8, 16}));
}

TEST_F(EncDecDecodeTest, InactiveRowsTheCapAndABudgetOfOne) {
    // The second utterance is carried along but never decoded.
    const EncDecResult r = run({0, 1, 2}, {1, 0, 1}, 12, 16, 23);
    ASSERT_EQ(r.status, SORNAK_STATUS_OK);
    EXPECT_TRUE(r.out[1].empty());
    EXPECT_EQ(r.outcomes[1], kDecodeFinished);
    EXPECT_EQ(r.out[0], run({0}, {1}, 12, 16, 23).out[0]);
    EXPECT_EQ(r.out[2], run({2}, {1}, 12, 16, 23).out[0]);

    // A cap below the budget stops every unfinished utterance at position cap.
    const EncDecResult capped = run({0, 1}, {1, 1}, 12, 8, -1);
    ASSERT_EQ(capped.status, SORNAK_STATUS_OK);
    EXPECT_EQ(capped.steps, 8);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(capped.outcomes[i], kDecodeTruncated);
        EXPECT_EQ(capped.out[i].size(), 6u);  // the last prompt step's token and positions 3 … 7
    }
    EXPECT_EQ(capped.windows, (std::vector<int>{4, 8}));

    // Budget 1: only the last prompt step's token.
    const EncDecResult one = run({0, 1}, {1, 1}, 1, 16, 23);
    EXPECT_EQ(one.steps, 3);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_LE(one.out[i].size(), 1u);
        EXPECT_EQ(one.outcomes[i], one.out[i].empty() ? kDecodeFinished : kDecodeTruncated);
    }
}

TEST_F(EncDecDecodeTest, AbortsAndRefusals) {
    session.abort_callback = [](void *) { return 1; };
    EncDecResult r = run({0, 1}, {1, 1}, 12, 16, 23);
    EXPECT_EQ(r.status, SORNAK_STATUS_ABORTED);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_TRUE(r.outcomes.empty());
    session.abort_callback = nullptr;
    session.aborted = 0;  // as the next run starts
    // A prompt that does not fit the cache, or none at all, is refused before any step.
    EXPECT_EQ(run({0}, {1}, 12, 2, 23).status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run({0}, {1}, 12, 16, 23, 4, {}).status, SORNAK_STATUS_INVALID_ARGUMENT);
    // A window that cannot grow for want of memory says what to lower; the first graph's failure
    // comes back as it is.
    test::LogCapture log;
    r = run({0, 1}, {1, 1}, 12, 16, -1, 4, {1, 2, 3}, 2);
    EXPECT_EQ(r.status, SORNAK_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(r.windows, (std::vector<int>{4, 8}));
    EXPECT_TRUE(r.outcomes.empty());
    EXPECT_TRUE(
        log.contains("batched decode: step graph allocation failed — out of memory. Lower "
                     "sornak_session_params.n_ctx or the batch size."));
    log.lines.clear();
    EXPECT_EQ(run({0}, {1}, 12, 16, -1, 4, {1, 2, 3}, 1).status, SORNAK_STATUS_OUT_OF_MEMORY);
    EXPECT_FALSE(log.contains("step graph allocation failed"));
}

// ---- causal-LM driver ----

struct LmResult {
    sornak_status status = SORNAK_STATUS_OK;
    std::vector<Tokens> out;
    std::vector<BatchOutcome> outcomes;
    DecodeStats stats;
};

class LmDecodeTest : public BatchedDecodeTest {
  protected:
    using BatchedDecodeTest::BatchedDecodeTest;

    // Prefills each utterance's prompt (its own length) into a batched cache of n_kv rows, then
    // decodes the batch. `first` overrides the prefill's token where it is not -2.
    LmResult run(const std::vector<int> & utterances, const std::vector<uint8_t> & active, int32_t max_tokens,
                 int32_t n_kv, int32_t eos, const std::vector<std::vector<int32_t>> & seed_outputs = {},
                 int32_t first = -2) {
        std::vector<Tokens> prompts;
        for (int u : utterances) {
            Tokens prompt;
            for (int k = 0; k < 2 + u % 4; ++k) prompt.push_back((u * 3 + k * 5) % 20);
            prompts.push_back(prompt);
        }
        return run_prompts(prompts, utterances, active, max_tokens, n_kv, eos, seed_outputs, first);
    }

    LmResult run_prompts(const std::vector<Tokens> & prompts, const std::vector<int> & utterances,
                         const std::vector<uint8_t> & active, int32_t max_tokens, int32_t n_kv, int32_t eos,
                         const std::vector<std::vector<int32_t>> & seed_outputs = {}, int32_t first = -2) {
        const auto b = static_cast<int32_t>(utterances.size());
        KvCache cache;
        EXPECT_TRUE(causal_lm::kv_init_batched(&cache, test::cpu_backend(), n_kv, w.hp.n_kv_head, w.hp.head_dim,
                                               w.shape.n_layer, b, 1));
        BatchDecodeState state;
        for (int32_t i = 0; i < b; ++i) {
            const int u = utterances[static_cast<size_t>(i)];
            const Tokens & prompt = prompts[static_cast<size_t>(i)];
            const int32_t token =
                test::prefill_sequence(w, cache, sched.get(), prompt, offset_of(u, w.shape.hidden), i, true);
            EXPECT_GE(token, 0);
            state.active.push_back(active[static_cast<size_t>(i)]);
            state.last_token.push_back(first == -2 ? token : first);
            state.position.push_back(static_cast<int32_t>(prompt.size()));
        }
        LmStepGraph g = test::build_step_graph(w, cache, n_kv, b);
        EXPECT_NE(g.graph, nullptr);
        ggml_backend_sched_reset(sched.get());
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g.graph));
        const auto offsets = offsets_of(utterances, w.shape.hidden);
        ggml_backend_tensor_set(g.offsets, offsets.data(), 0, ggml_nbytes(g.offsets));
        LmResult r;
        r.out = seed_outputs.empty() ? std::vector<Tokens>(utterances.size()) : seed_outputs;
        const LmStepIO io{g.tokens, g.positions, g.write_index, g.mask, g.next_token, g.graph};
        r.status = causal_lm::decode_batched(session, sched.get(), io, static_cast<uint32_t>(b), n_kv, eos, max_tokens,
                                             state, r.out, &r.stats, &r.outcomes);
        causal_lm::kv_free(&cache);
        return r;
    }
};

TEST_F(LmDecodeTest, EachUtteranceOfUnequalPromptsDecodesAsItWouldAlone) {
    const std::vector<int> utts{0, 1, 2, 3, 5};
    const int32_t max_tokens = 10, n_kv = 32;
    std::vector<Tokens> pilot;
    for (int u : utts) pilot.push_back(run({u}, {1}, max_tokens, n_kv, -1).out[0]);
    const int32_t eos = varied_stop_token(pilot, w.shape.vocab);

    const LmResult batch = run(utts, {1, 1, 1, 1, 1}, max_tokens, n_kv, eos);
    ASSERT_EQ(batch.status, SORNAK_STATUS_OK);
    std::set<size_t> lengths;
    for (size_t i = 0; i < utts.size(); ++i) {
        const LmResult alone = run({utts[i]}, {1}, max_tokens, n_kv, eos);
        EXPECT_EQ(batch.out[i], alone.out[0]) << "utterance " << i;
        EXPECT_EQ(batch.outcomes[i], alone.outcomes[0]) << "utterance " << i;
        // An empty list: the prefill already gave eos.
        const bool ended = batch.out[i].empty() || batch.out[i].back() == eos;
        EXPECT_EQ(batch.outcomes[i], ended ? kDecodeFinished : kDecodeTruncated);
        lengths.insert(batch.out[i].size());
    }
    EXPECT_GE(lengths.size(), 2u) << "the utterances should stop at different steps";
    EXPECT_LE(batch.stats.steps, static_cast<uint32_t>(max_tokens));
}

TEST_F(LmDecodeTest, WindowStopsDoNotDisturbTheRowsStillRunning) {
    // Prompts of 2 … 5 tokens in a window of 12 rows (the whole cache): each utterance stops at
    // the window after a different number of steps while the others go on.
    const std::vector<int> utts{0, 1, 2, 3};
    const LmResult batch = run(utts, {1, 1, 1, 1}, 100, 12, -1);
    ASSERT_EQ(batch.status, SORNAK_STATUS_OK);
    for (size_t i = 0; i < utts.size(); ++i) {
        EXPECT_EQ(batch.out[i], run({utts[i]}, {1}, 100, 12, -1).out[0]) << "utterance " << i;
        EXPECT_EQ(batch.out[i].size(), static_cast<size_t>(12 - (2 + utts[i] % 4)));
        EXPECT_EQ(batch.outcomes[i], kDecodeTruncated);
    }
    EXPECT_EQ(batch.stats.steps, 10u);
}

TEST_F(LmDecodeTest, EdgeCases) {
    // Every active utterance starts at eos: one step, nothing appended, all finished.
    LmResult r = run({0, 1}, {1, 1}, 10, 16, 7, {}, 7);
    ASSERT_EQ(r.status, SORNAK_STATUS_OK);
    EXPECT_EQ(r.stats.steps, 1u);
    EXPECT_TRUE(r.out[0].empty() && r.out[1].empty());
    EXPECT_EQ(r.outcomes, (std::vector<BatchOutcome>{kDecodeFinished, kDecodeFinished}));

    // An inactive utterance gets nothing and outcome 0; the budget counts what the list held.
    r = run({0, 1}, {1, 0}, 4, 16, -1, {{99}, {}});
    ASSERT_EQ(r.status, SORNAK_STATUS_OK);
    EXPECT_EQ(r.stats.steps, 3u);
    EXPECT_EQ(r.out[0].size(), 4u);
    EXPECT_EQ(r.out[0][0], 99);
    EXPECT_TRUE(r.out[1].empty());
    EXPECT_EQ(r.outcomes, (std::vector<BatchOutcome>{kDecodeTruncated, kDecodeFinished}));

    // An abort on the first check: nothing computed, nothing written.
    session.abort_callback = [](void *) { return 1; };
    r = run({0}, {1}, 4, 16, -1);
    EXPECT_EQ(r.status, SORNAK_STATUS_ABORTED);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_TRUE(r.out[0].empty());
    EXPECT_TRUE(r.outcomes.empty());
    EXPECT_EQ(r.stats.steps, 0u);
}

// Designed weights: token t is answered with successor[t]. From 1 the model loops 2, 1, 2, …; from 5
// it says 6, 7 and end-of-text (0); from 9 it walks 10 … 20 and round again.
test::LmShape looping_shape() {
    test::LmShape s = model_shape();
    s.successor.resize(static_cast<size_t>(s.vocab));
    for (int32_t t = 0; t < s.vocab; ++t) s.successor[static_cast<size_t>(t)] = t;
    s.successor[1] = 2;
    s.successor[2] = 1;
    s.successor[5] = 6;
    s.successor[6] = 7;
    s.successor[7] = 0;
    for (int32_t t = 9; t < 20; ++t) s.successor[static_cast<size_t>(t)] = t + 1;
    s.successor[20] = 10;
    return s;
}

class LoopingLmTest : public LmDecodeTest {
  protected:
    LoopingLmTest() : LmDecodeTest(looping_shape()) {}
};

TEST_F(LoopingLmTest, RepeatingUtteranceStopsWhileOthersGoOn) {
    const LmResult r = run_prompts({{3, 1}, {4, 4, 5}, {9}}, {0, 1, 2}, {1, 1, 1}, 80, 128, 0);
    ASSERT_EQ(r.status, SORNAK_STATUS_OK);
    // The prefill's tokens (2, 6, 10) are fed, not listed. 1, 2 repeated: the guard fires on the
    // 64th token and keeps one copy of the block.
    EXPECT_EQ(r.out[0], (Tokens{1, 2}));
    EXPECT_EQ(r.out[1], (Tokens{7, 0}));
    // An 11-token cycle: too long for the stop guard within 80 tokens, trimmed at the budget.
    EXPECT_EQ(r.out[2], (Tokens{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 10, 11, 12, 13}));
    EXPECT_EQ(r.outcomes, (std::vector<BatchOutcome>{kDecodeRepeating, kDecodeFinished, kDecodeTruncated}));
    EXPECT_EQ(r.stats.steps, 80u);
}

// Run afresh by the test below, with the repetition guard switched off: exits 1 when the looping
// utterance ran to its budget as a truncated one.
TEST_F(LoopingLmTest, DISABLED_GuardOffProbe) {
    const LmResult r = run_prompts({{3, 1}}, {0}, {1}, 80, 128, 0);
    const bool to_budget = r.status == SORNAK_STATUS_OK && r.out[0].size() == 80 &&
                           r.outcomes == std::vector<BatchOutcome>{kDecodeTruncated};
    std::_Exit(to_budget ? 1 : 0);
}

TEST(LoopingLmSwitchTest, WithTheGuardOffALoopRunsToItsBudget) {
    const auto r = test::run_test_afresh({{"SORNAK_NO_REPETITION_GUARD", "1"}}, "LoopingLmTest.DISABLED_GuardOffProbe");
    EXPECT_EQ(r.exit_code, 1) << r.output;
}

class LoopingEncDecTest : public EncDecDecodeTest {
  protected:
    LoopingEncDecTest() : EncDecDecodeTest(looping_shape()) {}
};

TEST_F(LoopingEncDecTest, RepeatingUtteranceIsStoppedByTheGuard) {
    const EncDecResult r = run({0, 1}, {1, 0}, 80, 128, 0, 4, {9, 1});
    ASSERT_EQ(r.status, SORNAK_STATUS_OK);
    EXPECT_EQ(r.out[0], (Tokens{2, 1}));
    EXPECT_EQ(r.outcomes, (std::vector<uint8_t>{kDecodeRepeating, kDecodeFinished}));
    EXPECT_EQ(r.steps, 2 + 63);  // the prompt, then until the 64th token
}

}  // namespace
}  // namespace sornak
