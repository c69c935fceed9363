// voxtral_realtime's batched run through the descriptor: the batched path giving what the serial
// path gives for each utterance of a mixed batch, results in input order, and the utterances that
// are not decoded carrying their status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "model/arch_descriptors.h"
#include "support/loaded_model.h"
#include "support/small_session.h"
#include "support/voxtral_realtime_fixture.h"

namespace sornak::voxtral_realtime {
namespace {

using test::tone;
using test::VoxtralRealtimeFixture;

using Loaded = test::FixtureSession<Model, Session>;

// Utterances for one run_batch call. `audio` owns the samples, and `pcm` and `n` are the parallel
// arrays the call takes. Call finish() once, after the last add: an utterance added later gets no
// entry in either array, and a second finish() appends every entry again.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> pcm;
    std::vector<int> n;
    void add(std::vector<float> a) { audio.push_back(std::move(a)); }
    void add_null() { audio.emplace_back(); }
    void finish() {
        for (const auto & a : audio) {
            // An empty vector's data() need not be null, so the null pointer is written out; its
            // length entry is then 0.
            pcm.push_back(a.empty() ? nullptr : a.data());
            n.push_back(static_cast<int>(a.size()));
        }
    }
};

TEST(VoxtralRealtimeRunBatch, BatchedEqualsSerial) {
    const Loaded l = test::open_fixture<Model, Session>(VoxtralRealtimeFixture{}, "vr.gguf");
    ASSERT_TRUE(l.session);
    Batch b;
    b.add(tone(16000, 0.05f));
    b.add_null();
    b.add(tone(9000, 0.11f));
    b.add(tone(24000, 0.02f));
    b.finish();
    const int n = static_cast<int>(b.n.size());
    sornak_session * s = l.session.get();
    ASSERT_EQ(arch_ops.run_batch(s, b.pcm.data(), b.n.data(), n, nullptr), SORNAK_STATUS_OK);
    // A copy, because the serial run below puts its results in the same session member.
    const std::vector<UtteranceResult> batched = s->batch_results;
    // Cleared so that the second comparison cannot be met by results left over from the batched
    // run.
    s->batch_results.clear();
    ASSERT_EQ(run_batch_serial(s, b.pcm.data(), b.n.data(), n, nullptr), SORNAK_STATUS_OK);
    const std::vector<UtteranceResult> serial = s->batch_results;
    ASSERT_EQ(batched.size(), 4u);
    ASSERT_EQ(serial.size(), 4u);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batched[static_cast<size_t>(i)].status, serial[static_cast<size_t>(i)].status);
        EXPECT_EQ(batched[static_cast<size_t>(i)].raw_text, serial[static_cast<size_t>(i)].raw_text);
        EXPECT_EQ(batched[static_cast<size_t>(i)].text, serial[static_cast<size_t>(i)].text);
        // Utterance 1 is the null one: it keeps its place in the results but has no segment.
        EXPECT_EQ(batched[static_cast<size_t>(i)].segments.size(), i == 1 ? 0u : 1u);
    }
    EXPECT_EQ(batched[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(batched[0].raw_text.empty());
    // The last utterance's own length, 24000 samples at 16 kHz, which also shows that the null
    // entry did not shift the order.
    EXPECT_EQ(batched[3].segments[0].t1_ms, 1500);
}

TEST(VoxtralRealtimeRunBatch, TooLongAndEmptyUtterancesCarryTheirStatus) {
    VoxtralRealtimeFixture f;
    f.max_position = 90;  // 1 s fits (86 positions), 2 s does not (98)
    // The decoder answers padding with "hello" and "hello" with the end token, so the utterance
    // that fits has the known text "hello".
    f.successor_cycle({VoxtralRealtimeFixture::id("[STREAMING_PAD]"), VoxtralRealtimeFixture::id("Ġhello"),
                       VoxtralRealtimeFixture::id("</s>")});
    const Loaded l = test::open_fixture<Model, Session>(f, "vr.gguf");
    ASSERT_TRUE(l.session);
    Batch b;
    b.add(tone(16000));
    b.add(tone(32000));
    b.add_null();
    b.finish();
    sornak_session * s = l.session.get();
    // The call succeeds although two of its three utterances are refused; each refusal shows up in
    // that utterance's result alone.
    ASSERT_EQ(arch_ops.run_batch(s, b.pcm.data(), b.n.data(), 3, nullptr), SORNAK_STATUS_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[0].status, SORNAK_STATUS_OK);
    EXPECT_EQ(s->batch_results[0].text, "hello");
    EXPECT_EQ(s->batch_results[1].status, SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(s->batch_results[2].status, SORNAK_STATUS_INVALID_ARGUMENT);
    s->batch_results.clear();
    // Nothing to decode: one status result each.
    Batch none;
    none.add_null();
    none.add_null();
    none.finish();
    // Even with no utterance left to decode the call itself returns OK.
    ASSERT_EQ(arch_ops.run_batch(s, none.pcm.data(), none.n.data(), 2, nullptr), SORNAK_STATUS_OK);
    ASSERT_EQ(s->batch_results.size(), 2u);
    for (const UtteranceResult & r : s->batch_results) EXPECT_EQ(r.status, SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak::voxtral_realtime
