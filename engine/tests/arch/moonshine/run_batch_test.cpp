// Batched moonshine runs: the serial path (CPU back ends) and the shared decode of GPU back ends,
// reached directly on the CPU, each give every utterance what a single run gives it: text, flags
// and status, including an empty utterance and one too short to encode; a single run after a
// batch is not disturbed by the batch's cache.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "arch/moonshine/run.h"
#include "model/arch_descriptors.h"
#include "support/cpu_session.h"
#include "support/handles.h"
#include "support/moonshine_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::moonshine {
namespace {

using test::MoonshineFixture;

struct Session : test::CpuSession {
    MoonshineSession & s() const { return *dynamic_cast<MoonshineSession *>(session.get()); }
    const MoonshineModel & m() const { return *dynamic_cast<const MoonshineModel *>(model.get()); }
};

Session open(const MoonshineFixture & f) {
    return {test::open_cpu_session([&](const std::string & path) { f.write(path); })};
}

struct Outcome {
    int32_t status = 0;
    std::string text;
    uint8_t has_result = 0;
    size_t segments = 0;
    bool operator==(const Outcome &) const = default;
};

void PrintTo(const Outcome & o, std::ostream * os) {
    *os << "{status " << o.status << ", \"" << o.text << "\", has_result " << int{o.has_result} << ", " << o.segments
        << " segments}";
}

Outcome single(const Session & l, const std::vector<float> & pcm) {
    Outcome o;
    o.status = sornak_run(l.session.get(), pcm.empty() ? nullptr : pcm.data(), static_cast<int>(pcm.size()), nullptr);
    o.text = sornak_full_text(l.session.get());
    o.has_result = l.s().has_result;
    o.segments = l.s().segments.size();
    return o;
}

std::vector<Outcome> entries(const Session & l) {
    std::vector<Outcome> out;
    for (const UtteranceResult & r : l.s().batch_results)
        out.push_back({r.status, r.text, r.has_result, r.segments.size()});
    return out;
}

TEST(MoonshineBatch, EveryPathGivesEachUtteranceItsSingleRunResult) {
    const Session l = open(MoonshineFixture{});
    ASSERT_TRUE(l.session);
    // Two encoder lengths, an empty utterance and one too short for the convolutions (status 4).
    const std::vector<std::vector<float>> audio = {test::test_tone(16000, 0.05f),
                                                   {},
                                                   test::test_tone(9000, 0.11f),
                                                   test::test_tone(300, 0.05f),
                                                   test::test_tone(12000, 0.02f)};
    std::vector<const float *> pcm;
    std::vector<int> counts;
    std::vector<Outcome> want;
    for (const auto & a : audio) {
        pcm.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(static_cast<int>(a.size()));
        Outcome o = a.empty() ? Outcome{SORNAK_STATUS_INVALID_ARGUMENT, "", 0, 0} : single(l, a);
        want.push_back(o);
    }
    ASSERT_EQ(want[3].status, SORNAK_STATUS_GGUF_LOAD_ERROR);
    ASSERT_TRUE(want[0].has_result);
    const int n = static_cast<int>(audio.size());

    ASSERT_EQ(arch_ops.run_batch(l.session.get(), pcm.data(), counts.data(), n, nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(entries(l), want) << "serial";

    ASSERT_EQ(run_batch_shared(l.s(), l.m(), pcm.data(), counts.data(), n), SORNAK_STATUS_OK);
    EXPECT_EQ(entries(l), want) << "shared decode";
    EXPECT_EQ(l.s().kv.batch, n);
    for (const size_t i : {0u, 2u, 4u}) EXPECT_GT(l.s().batch_results[i].encode_us, 0);

    // The batch left a cache of five sequences behind; a single run makes its own.
    EXPECT_EQ(single(l, audio[0]), want[0]);
    EXPECT_EQ(l.s().kv.batch, 1);
}

TEST(MoonshineBatch, SharedDecodeWithNothingEncodedKeepsEachReason) {
    const Session l = open(MoonshineFixture{});
    ASSERT_TRUE(l.session);
    const std::vector<float> short_audio = test::test_tone(300, 0.05f);
    const float * pcm[] = {nullptr, short_audio.data()};
    const int counts[] = {0, static_cast<int>(short_audio.size())};
    ASSERT_EQ(run_batch_shared(l.s(), l.m(), pcm, counts, 2), SORNAK_STATUS_OK);
    EXPECT_EQ(entries(l), (std::vector<Outcome>{{SORNAK_STATUS_INVALID_ARGUMENT, "", 0, 0},
                                                {SORNAK_STATUS_GGUF_LOAD_ERROR, "", 0, 0}}));

    static int calls;
    calls = 0;
    l.s().abort_callback = [](void *) { return ++calls >= 2 ? 1 : 0; };
    const std::vector<float> a = test::test_tone(16000, 0.05f);
    const float * two[] = {a.data(), a.data()};
    const int sizes[] = {16000, 16000};
    EXPECT_EQ(run_batch_shared(l.s(), l.m(), two, sizes, 2), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
}

}  // namespace
}  // namespace sornak::moonshine
