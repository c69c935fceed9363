// The batch loops on a session of the scripted test architecture: per-utterance statuses and
// results, aborts from the callback and from a job, the truncated flag, exceptions, and the
// sharing of batch times.
#include "decode/batch_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "backend/threads.h"
#include "support/scripted_arch.h"

namespace sornak {
namespace {

using Statuses = std::vector<int32_t>;

Statuses statuses(const sornak_session & s) {
    Statuses out;
    for (const auto & r : s.batch_results) out.push_back(r.status);
    return out;
}

// An entry with nothing but its status.
void expect_empty(const UtteranceResult & r, int32_t status) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.has_result, 0);
    EXPECT_TRUE(r.text.empty() && r.raw_text.empty() && r.language.empty());
    EXPECT_TRUE(r.tokens.empty() && r.words.empty() && r.segments.empty() && r.speaker_segments.empty());
    // One sum stands in for three checks, which works because times are not negative.
    EXPECT_EQ(r.frontend_us + r.encode_us + r.decode_us, 0);
    EXPECT_EQ(r.timestamp_kind, 0);
}

// Gives the tests a scripted session, a way to run the serial loop on made-up utterances, and a
// job that can tell which utterance it was handed. The index travels inside the audio: every
// sample of utterance i has the value i.
class BatchLoopsTest : public test::ScriptedSessionTest {
  protected:
    // Runs the serial loop over utterances of the given lengths (-1: a null pointer).
    sornak_status serial(const std::vector<int> & lengths, const BatchRunJob & job) {
        // The outer vector gets its final size before any pointer is taken, so the inner buffers
        // do not move afterwards.
        buffers.assign(lengths.size(), {});
        pointers.clear();
        for (size_t i = 0; i < lengths.size(); ++i) {
            // A length of 0 still gets one sample, so its pointer is valid and only the count is
            // wrong.
            buffers[i].assign(lengths[i] > 0 ? lengths[i] : 1, static_cast<float>(i));
            pointers.push_back(lengths[i] < 0 ? nullptr : buffers[i].data());
        }
        counts = lengths;
        // A null utterance claims 10 samples, so the null pointer is the only reason left to
        // refuse it.
        for (int & c : counts) c = c < 0 ? 10 : c;
        return batch_serial_loop(session.get(), pointers.data(), counts.data(), static_cast<int>(lengths.size()), job);
    }

    // A job that checks the session was cleared, fills it with the utterance's first sample as
    // text and returns the scripted status for that utterance.
    BatchRunJob filling_job(const Statuses & results, std::vector<int> * calls) {
        // The scripted results are copied into the job, but calls is kept as a pointer and must
        // outlive it.
        return [this, results, calls](const float * x, int n) {
            const auto index = static_cast<size_t>(x[0]);
            calls->push_back(static_cast<int>(index));
            // The loop has to clear the session before each job; otherwise results, flags or times
            // of the previous utterance would leak into this one.
            EXPECT_EQ(session->has_result, 0);
            EXPECT_EQ(session->truncated + session->repetition, 0);
            EXPECT_EQ(session->frontend_us + session->encode_us + session->decode_us, 0);
            const auto status = static_cast<sornak_status>(results[index]);
            // Capped runs still produce a partial text, so they fill the session just as a success
            // does. Other statuses leave it empty.
            if (status == SORNAK_STATUS_OK || status == SORNAK_STATUS_OUTPUT_TRUNCATED ||
                status == SORNAK_STATUS_OUTPUT_REPETITION)
                test::fill_result(session.get(), "utterance " + std::to_string(index) + " of " + std::to_string(n));
            if (status == SORNAK_STATUS_OUTPUT_TRUNCATED) session->truncated = 1;
            if (status == SORNAK_STATUS_OUTPUT_REPETITION) session->repetition = 1;
            return status;
        };
    }

    // These own what the loop gets as raw pointers, and are rebuilt by each call of serial().
    std::vector<std::vector<float>> buffers;
    std::vector<const float *> pointers;
    std::vector<int> counts;
};

TEST_F(BatchLoopsTest, SerialLoopRecordsEachUtterance) {
    std::vector<int> calls;
    ASSERT_EQ(serial({100, 0, 80}, filling_job({0, 0, 0}, &calls)), SORNAK_STATUS_OK);
    // The empty utterance gets an entry without reaching the job, and the batch as a whole still
    // returns OK.
    EXPECT_EQ(calls, (std::vector<int>{0, 2}));
    ASSERT_EQ(statuses(*session), (Statuses{0, 1, 0}));
    const UtteranceResult & first = session->batch_results[0];
    EXPECT_EQ(first.text, "utterance 0 of 100");
    EXPECT_EQ(first.raw_text, "raw utterance 0 of 100");
    EXPECT_EQ(first.language, "en");
    EXPECT_EQ(first.has_result, 1);
    EXPECT_EQ(first.timestamp_kind, SORNAK_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(first.words.size(), 2u);
    // The second token shows that the lists are carried over with their contents, not just their
    // sizes.
    EXPECT_EQ(first.tokens[1].text, "llo");
    EXPECT_EQ(first.segments[0].text, "utterance 0 of 100");
    EXPECT_EQ(first.speaker_segments[0].score, 0.75f);
    EXPECT_EQ(first.frontend_us, 2000);
    EXPECT_EQ(first.encode_us, 3000);
    EXPECT_EQ(first.decode_us, 4500);
    expect_empty(session->batch_results[1], SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session->batch_results[2].text, "utterance 2 of 80");
    EXPECT_EQ(session->truncated, 0);
}

TEST_F(BatchLoopsTest, SerialLoopStatusesByCase) {
    struct Case {
        const char * what;
        std::vector<int> lengths;  // -1: null pointer
        Statuses job_results;      // what the job returns per utterance
        // The callback is asked once before each utterance: firing on call 3 leaves two entries,
        // and firing on call 1 leaves none.
        int abort_on_call = 0;     // the abort callback fires on this call (1-based); 0: never
        sornak_status status;
        Statuses entries;
        std::vector<int> calls;
        bool truncated;
        bool aborted;
    };
    // The truncated flag sticks: {19, 0} ends with it set although the last utterance succeeded. A
    // job that returns 13 stops the batch but keeps its own entry, unlike a callback abort, which
    // adds none. There the aborted flag stays 0, because the scripted job does not set it and the
    // callback did not fire.
    const std::vector<Case> cases = {
        {"null utterance", {10, -1}, {0, 0}, 0, SORNAK_STATUS_OK, {0, 1}, {0}, false, false},
        {"abort before the third of four",
         {10, 10, 10, 10},
         {0, 0, 0, 0},
         3,
         SORNAK_STATUS_ABORTED,
         {0, 0},
         {0, 1},
         false,
         true},
        {"abort before the first", {10, 10}, {0, 0}, 1, SORNAK_STATUS_ABORTED, {}, {}, false, true},
        {"repetition then success", {10, 10}, {19, 0}, 0, SORNAK_STATUS_OK, {19, 0}, {0, 1}, true, false},
        {"truncation then an abort by the callback",
         {10, 10, 10},
         {18, 0, 0},
         3,
         SORNAK_STATUS_ABORTED,
         {18, 0},
         {0, 1},
         true,
         true},
        {"failures do not stop the batch",
         {10, 10, 10},
         {8, 4, 0},
         0,
         SORNAK_STATUS_OK,
         {8, 4, 0},
         {0, 1, 2},
         false,
         false},
        {"a job that saw the abort stops the batch",
         {10, 10, 10},
         {18, 13, 0},
         0,
         SORNAK_STATUS_ABORTED,
         {18, 13},
         {0, 1},
         true,
         false},
        {"empty batch", {}, {}, 0, SORNAK_STATUS_OK, {}, {}, false, false},
    };
    struct Abort {
        int calls = 0;
        int fire_on = 0;
    };
    for (const auto & c : cases) {
        session->batch_results.clear();
        session->aborted = 0;
        // The loop must reset this even when no job runs, as in the empty batch and the abort
        // before the first utterance.
        session->truncated = 1;  // stale
        Abort abort{0, c.abort_on_call};
        session->abort_callback = [](void * user) {
            auto * a = static_cast<Abort *>(user);
            // Counts before comparing, so the first call is 1 and a fire_on of 0 does not match.
            return ++a->calls == a->fire_on ? 1 : 0;
        };
        session->abort_user_data = &abort;
        std::vector<int> calls;
        EXPECT_EQ(serial(c.lengths, filling_job(c.job_results, &calls)), c.status) << c.what;
        EXPECT_EQ(statuses(*session), c.entries) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
        EXPECT_EQ(session->truncated, c.truncated ? 1 : 0) << c.what;
        EXPECT_EQ(session->aborted, c.aborted ? 1 : 0) << c.what;
        // Capped utterances keep their partial text; failed ones are empty.
        for (size_t i = 0; i < session->batch_results.size(); ++i) {
            const UtteranceResult & r = session->batch_results[i];
            if (r.status == 0 || r.status == 18 || r.status == 19) {
                // Searching backwards from position 0 can only match at the start, so this is a
                // prefix test.
                EXPECT_EQ(r.text.rfind("utterance " + std::to_string(i), 0), 0u) << c.what << " " << i;
            } else {
                SCOPED_TRACE(c.what);
                expect_empty(r, r.status);
            }
        }
    }
}

TEST_F(BatchLoopsTest, SerialLoopLetsExceptionsThroughAndKeepsEarlierEntries) {
    std::vector<int> calls;
    const BatchRunJob fill = filling_job({0, 0, 0}, &calls);
    const BatchRunJob job = [&](const float * x, int n) {
        // Throws on the second utterance, whose samples are 1.
        if (x[0] == 1.0f) throw std::bad_alloc();
        return fill(x, n);
    };
    EXPECT_THROW(serial({10, 10, 10}, job), std::bad_alloc);
    // The braces make a list with the single status 0. The utterance that threw has no entry and
    // the third one was not reached, so entries must be stored as each utterance finishes.
    EXPECT_EQ(statuses(*session), Statuses{0});
}

TEST_F(BatchLoopsTest, EncodedLoopSharesBatchTimes) {
    const int batch = 4;
    const size_t stride = 3;
    std::vector<float> output(batch * stride);
    for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<float>(i);
    test::fill_result(session.get(), "stale");
    const BatchDecodeJob job = [&](int index, const float * slice) {
        EXPECT_EQ(session->has_result, 0) << index;
        // Slice i starts at i * 3, and since each element holds its own position, its first value
        // is 0, 3, 6 or 9.
        EXPECT_EQ(slice, output.data() + index * stride) << index;
        if (index == 2) return SORNAK_STATUS_BACKEND_ERROR;  // no result
        test::fill_result(session.get(), "slice " + std::to_string(static_cast<int>(slice[0])));
        // Replaces the decode time that fill_result set, so each utterance has a value of its own
        // to look for.
        session->decode_us = 100 + index;
        return index == 3 ? SORNAK_STATUS_OUTPUT_REPETITION : SORNAK_STATUS_OK;
    };
    // The encoder total comes before the front-end total. Each is divided by the four utterances
    // in whole numbers: 2002 / 4 gives 500 and 1000 / 4 gives 250.
    ASSERT_EQ(batch_encoded_loop(session.get(), batch, output.data(), stride, 2002, 1000, job), SORNAK_STATUS_OK);
    ASSERT_EQ(statuses(*session), (Statuses{0, 0, 8, 19}));
    for (int i = 0; i < batch; ++i) {
        const UtteranceResult & r = session->batch_results[i];
        // The shares go to the failed utterance 2 as well, since the batch work was done for it
        // too.
        EXPECT_EQ(r.frontend_us, 250) << i;
        EXPECT_EQ(r.encode_us, 500) << i;
        if (i != 2) {
            EXPECT_EQ(r.decode_us, 100 + i) << i;  // the decoder time the job left
        }
        EXPECT_EQ(r.text, i == 2 ? "" : "slice " + std::to_string(i * stride)) << i;
    }

    // An abort before the second utterance leaves one entry.
    session->batch_results.clear();
    // Fires on the second call only. The user data is a plain counter here, set below before the
    // loop runs.
    session->abort_callback = [](void * user) { return ++*static_cast<int *>(user) == 2 ? 1 : 0; };
    int abort_calls = 0;
    session->abort_user_data = &abort_calls;
    EXPECT_EQ(batch_encoded_loop(session.get(), batch, output.data(), stride, 0, 0, job), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(statuses(*session), Statuses{0});
    EXPECT_EQ(session->aborted, 1);
}

// The pattern of a batched-run hook: features of every utterance computed at once on worker
// threads (each job touching only its own utterance), then decoded one by one in input order.
TEST_F(BatchLoopsTest, ParallelFeaturesThenEncodedLoop) {
    const int batch = 7;
    // Sized up front, so each worker writes to its own element and the outer vector is not resized
    // while they run.
    std::vector<std::vector<float>> features(batch);
    // Atomic because several workers increment it.
    std::atomic<int> jobs{0};
    const bool all_ok = parallel_for(batch, 4, [&](int i) {
        ++jobs;
        features[i].assign(static_cast<size_t>(i + 1), static_cast<float>(i));
        return i != 5;  // utterance 5's front end fails
    });
    EXPECT_FALSE(all_ok);
    // One failed job must not keep the others from running, so the count still reaches 7.
    EXPECT_EQ(jobs.load(), batch);
    std::vector<float> sums(batch);
    // Utterance i holds i + 1 copies of i, so its sum is i * (i + 1); for i = 3 that is four
    // threes, or 12.
    for (int i = 0; i < batch; ++i)
        for (float v : features[i]) sums[i] += v;
    const BatchDecodeJob decode = [&](int index, const float * slice) {
        // The failure has to be repeated here: the loop sees only the sums, and utterance 5 has
        // one like the rest.
        if (index == 5) return SORNAK_STATUS_BACKEND_ERROR;
        test::fill_result(session.get(), std::to_string(static_cast<int>(*slice)));
        return SORNAK_STATUS_OK;
    };
    // With a stride of 1 each slice is a single sum.
    ASSERT_EQ(batch_encoded_loop(session.get(), batch, sums.data(), 1, 0, 0, decode), SORNAK_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), static_cast<size_t>(batch));
    for (int i = 0; i < batch; ++i)
        EXPECT_EQ(session->batch_results[i].text, i == 5 ? "" : std::to_string(i * (i + 1))) << i;
}

}  // namespace
}  // namespace sornak
