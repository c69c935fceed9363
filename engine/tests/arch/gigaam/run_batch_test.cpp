// The batched run, reached through the descriptor: every utterance's entry equals its own single
// run (masked batches of unequal lengths, unmasked ones of equal lengths, a batch of one), the
// padding never reaching the valid frames; the serial path for a missing, an empty, a too-short
// or a too-long utterance; aborts that keep the entries already made.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/gigaam/loaded_gigaam.h"
#include "model/arch_descriptors.h"

namespace sornak::test {
namespace {

struct Single {
    sornak_status status = SORNAK_STATUS_OK;
    std::string text, raw;
    std::vector<TokenEntry> tokens;
    std::vector<float> encoded;
};

Single single(const LoadedGigaam & g, const std::vector<float> & pcm) {
    Single out;
    out.status = pcm.empty() ? SORNAK_STATUS_INVALID_ARGUMENT : g.run(pcm);
    out.text = g.session->text;
    out.raw = g.session->raw_text;
    out.tokens = g.session->tokens;
    out.encoded = g.s().enc_host;
    return out;
}

sornak_status batch(const LoadedGigaam & g, const std::vector<std::vector<float>> & pcm,
                    const std::vector<bool> & null_entries = {}) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const bool null = i < null_entries.size() && null_entries[i];
        ptrs.push_back(null || pcm[i].empty() ? nullptr : pcm[i].data());
        counts.push_back(static_cast<int>(pcm[i].size()));
    }
    g.session->batch_results.clear();
    return gigaam::arch_ops.run_batch(g.session.get(), ptrs.data(), counts.data(), static_cast<int>(pcm.size()),
                                      nullptr);
}

void expect_same(const UtteranceResult & got, const Single & want, const std::string & what) {
    EXPECT_EQ(got.status, want.status) << what;
    EXPECT_EQ(got.text, want.text) << what;
    EXPECT_EQ(got.raw_text, want.raw) << what;
    ASSERT_EQ(got.tokens.size(), want.tokens.size()) << what;
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        EXPECT_EQ(got.tokens[i].id, want.tokens[i].id) << what << " token " << i;
        EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms) << what << " token " << i;
    }
}

// A transducer of random weights: its tokens follow the encoder output frame by frame.
GigaamFixture random_transducer() {
    GigaamFixture f;
    f.n_layers = 2;
    return f;
}

class GigaamBatchTest : public ::testing::Test {
  protected:
    // Each utterance's single run first; then the batch, whose entries must match them.
    void expect_batch_equals_singles(const LoadedGigaam & g, const std::vector<std::vector<float>> & pcm,
                                     bool compare_encoder = true) {
        std::vector<Single> singles;
        for (const auto & p : pcm) singles.push_back(single(g, p));
        ASSERT_EQ(batch(g, pcm), SORNAK_STATUS_OK);
        const auto & results = g.session->batch_results;
        ASSERT_EQ(results.size(), pcm.size());
        const size_t d = static_cast<size_t>(g.m().hparams.d_model);
        const size_t block = g.s().enc_host.size() / pcm.size();
        for (size_t i = 0; i < pcm.size(); ++i) {
            const std::string what = "utterance " + std::to_string(i);
            expect_same(results[i], singles[i], what);
            if (!compare_encoder || singles[i].status != SORNAK_STATUS_OK) continue;
            // The valid frames of the utterance's block are its single run's encoder output.
            const std::vector<float> valid(g.s().enc_host.begin() + static_cast<std::ptrdiff_t>(i * block),
                                           g.s().enc_host.begin() + static_cast<std::ptrdiff_t>(i * block) +
                                               static_cast<std::ptrdiff_t>(singles[i].encoded.size()));
            ASSERT_LE(singles[i].encoded.size(), block) << what;
            ASSERT_EQ(singles[i].encoded.size() % d, 0u) << what;
            expect_close(valid, singles[i].encoded, 2e-4f, 2e-4f, what);
        }
    }
};

TEST_F(GigaamBatchTest, MaskedBatchOfUnequalLengthsEqualsSingleRuns) {
    const LoadedGigaam g(random_transducer());
    ASSERT_TRUE(g.ok());
    // About 100, 150 and 250 feature frames: 25, 38 and 63 encoder frames.
    expect_batch_equals_singles(g, {noise(16000, 1), noise(24000, 2), noise(40000, 3)});
    for (const auto & r : g.session->batch_results) EXPECT_FALSE(r.tokens.empty());
}

TEST_F(GigaamBatchTest, EqualLengthsAndABatchOfOneEqualSingleRuns) {
    for (const GigaamHeadKind head : {GigaamHeadKind::kRnnt, GigaamHeadKind::kCtc}) {
        GigaamFixture f = random_transducer();
        f.head = head;
        const LoadedGigaam g(f);
        ASSERT_TRUE(g.ok());
        expect_batch_equals_singles(g, {noise(12000, 4), noise(12000, 5)});
        expect_batch_equals_singles(g, {noise(9000, 6)});
    }
}

// A missing, an empty or a too-short utterance sends the whole batch down the serial path: it
// gets its status and the others their single runs' results.
TEST_F(GigaamBatchTest, UnusableEntriesTakeTheSerialPath) {
    GigaamFixture even = random_transducer();
    even.subs_kernel_size = 4;
    const LoadedGigaam g(random_transducer());
    const LoadedGigaam e(even);
    ASSERT_TRUE(g.ok() && e.ok());
    struct Case {
        const char * name;
        const LoadedGigaam * model;
        std::vector<std::vector<float>> pcm;
        std::vector<bool> null_entries;
        size_t bad;
        sornak_status status;
    };
    const Case cases[] = {
        {"null entry",
         &g,
         {noise(8000, 1), noise(9000, 2), noise(7000, 3)},
         {false, true, false},
         1,
         SORNAK_STATUS_INVALID_ARGUMENT},
        {"empty entry", &g, {noise(8000, 1), {}}, {}, 1, SORNAK_STATUS_INVALID_ARGUMENT},
        {"shorter than a window", &g, {noise(300, 1), noise(8000, 2)}, {}, 0, SORNAK_STATUS_INVALID_ARGUMENT},
        {"no encoder frame",
         &e,
         {noise(8000, 1), noise(samples_for_frames(3), 2)},
         {},
         1,
         SORNAK_STATUS_INPUT_TOO_SHORT},
    };
    for (const Case & c : cases) {
        std::vector<Single> singles;
        for (size_t i = 0; i < c.pcm.size(); ++i)
            if (i != c.bad) singles.push_back(single(*c.model, c.pcm[i]));
        ASSERT_EQ(batch(*c.model, c.pcm, c.null_entries), SORNAK_STATUS_OK) << c.name;
        const auto & results = c.model->session->batch_results;
        ASSERT_EQ(results.size(), c.pcm.size()) << c.name;
        EXPECT_EQ(results[c.bad].status, c.status) << c.name;
        EXPECT_FALSE(results[c.bad].has_result) << c.name;
        EXPECT_TRUE(results[c.bad].text.empty()) << c.name;
        for (size_t i = 0, k = 0; i < c.pcm.size(); ++i)
            if (i != c.bad) expect_same(results[i], singles[k++], std::string(c.name) + " " + std::to_string(i));
    }
}

// The longest utterance needs windows (626 encoder frames): every utterance runs alone, the long
// one windowed.
TEST_F(GigaamBatchTest, UtterancesBeyondOnePassRunOneByOne) {
    GigaamFixture f;
    f.force_transducer(1, {{1, 2}, {2, 3}});
    const LoadedGigaam g(f);
    ASSERT_TRUE(g.ok());
    const std::vector<std::vector<float>> pcm = {noise(8000, 1), noise(samples_for_frames(2501), 2)};
    std::vector<Single> singles = {single(g, pcm[0]), single(g, pcm[1])};
    ASSERT_EQ(singles[1].encoded.size(), static_cast<size_t>(626 * f.d_model));
    ASSERT_EQ(batch(g, pcm), SORNAK_STATUS_OK);
    ASSERT_EQ(g.session->batch_results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) expect_same(g.session->batch_results[i], singles[i], std::to_string(i));
    EXPECT_EQ(g.session->batch_results[1].text, "hello world");
    EXPECT_EQ(g.s().enc_host, singles[1].encoded);  // the last utterance ran through the windows
}

// The batched path asks before each utterance's decoding; the serial one before each utterance
// and again inside its single run.
TEST_F(GigaamBatchTest, AbortKeepsTheEntriesAlreadyMade) {
    const LoadedGigaam g(random_transducer());
    ASSERT_TRUE(g.ok());
    struct Counter {
        int calls = 0, stop_at = 0;
    };
    const std::vector<float> empty;
    struct Case {
        const char * name;
        std::vector<std::vector<float>> pcm;
        int stop_at;
    };
    const Case cases[] = {
        {"batched", {noise(8000, 1), noise(9000, 2), noise(10000, 3)}, 2},
        {"serial", {noise(8000, 1), empty, noise(10000, 3)}, 3},
    };
    for (const Case & c : cases) {
        Counter counter{0, c.stop_at};
        g.session->abort_callback = [](void * user) {
            auto * k = static_cast<Counter *>(user);
            return ++k->calls >= k->stop_at ? 1 : 0;
        };
        g.session->abort_user_data = &counter;
        g.session->aborted = 0;
        EXPECT_EQ(batch(g, c.pcm), SORNAK_STATUS_ABORTED) << c.name;
        ASSERT_EQ(g.session->batch_results.size(), 1u) << c.name;
        EXPECT_EQ(g.session->batch_results[0].status, SORNAK_STATUS_OK) << c.name;
        EXPECT_TRUE(g.session->aborted) << c.name;
    }
}

TEST_F(GigaamBatchTest, BadArgumentsAppendNothing) {
    const LoadedGigaam g(random_transducer());
    ASSERT_TRUE(g.ok());
    const std::vector<float> x = noise(8000);
    const float * ptrs[] = {x.data()};
    const int counts[] = {8000};
    EXPECT_EQ(gigaam::arch_ops.run_batch(g.session.get(), ptrs, counts, 0, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(gigaam::arch_ops.run_batch(g.session.get(), nullptr, counts, 1, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(gigaam::arch_ops.run_batch(nullptr, ptrs, counts, 1, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(g.session->batch_results.empty());
}

}  // namespace
}  // namespace sornak::test
