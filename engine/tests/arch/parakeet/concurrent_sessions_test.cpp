// Sessions of one model running on several threads at once give exactly the result each gives
// alone. Random weights make every token and confidence depend on the encoder's output, so a
// computation disturbed by another session shows as a different token, time or confidence. Built
// as its own program so that CI can also run it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sornak.h"
#include "support/numpy_ref.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/parakeet_fixture.h"
#include "support/session_answer.h"

namespace sornak::test {
namespace {

constexpr int kRunsPerThread = 3;
constexpr int kThreadsPerSession = 2;

using SessionPtr = std::unique_ptr<sornak_session, SessionFree>;

SessionPtr new_session(sornak_model * model) {
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_threads = kThreadsPerSession;
    sornak_session * s = nullptr;
    if (sornak_session_init(model, &sp, &s) != SORNAK_STATUS_OK) return nullptr;
    return SessionPtr(s);
}

class ConcurrentSessionsTest : public ::testing::TestWithParam<ParakeetHead> {
  protected:
    TempDir dir_;
};

TEST_P(ConcurrentSessionsTest, EveryRunMatchesTheRunAlone) {
    ParakeetFixture f;
    f.head = GetParam();
    f.seed = 11;
    const std::string path = dir_.file("model.gguf");
    f.write(path);
    sornak_model * raw = nullptr;
    ASSERT_EQ(sornak_model_load_file(path.c_str(), nullptr, &raw), SORNAK_STATUS_OK);
    const std::unique_ptr<sornak_model, ModelFree> model(raw);

    // One clip per thread, of different lengths so that the sessions' graphs differ too.
    constexpr int kMaxThreads = 8;
    std::vector<std::vector<float>> clips;
    std::vector<SessionAnswer> alone;
    {
        const SessionPtr s = new_session(model.get());
        ASSERT_TRUE(s);
        for (int i = 0; i < kMaxThreads; ++i) {
            clips.push_back(random_values(static_cast<size_t>(16000 + 3000 * i), 100 + static_cast<uint64_t>(i), 0.3f));
            alone.push_back(run_for_answer(s.get(), clips.back()));
            ASSERT_EQ(alone.back().status, SORNAK_STATUS_OK);
            // Nothing to compare unless the encoder's output decides some tokens.
            ASSERT_FALSE(alone.back().tokens.empty()) << "clip " << i;
        }
    }

    for (int n_threads : {2, 4, 8}) {
        SCOPED_TRACE("threads " + std::to_string(n_threads));
        std::vector<SessionPtr> sessions;
        for (int i = 0; i < n_threads; ++i) {
            sessions.push_back(new_session(model.get()));
            ASSERT_TRUE(sessions.back());
        }
        std::vector<std::vector<SessionAnswer>> got(static_cast<size_t>(n_threads));
        std::vector<std::thread> threads;
        for (int i = 0; i < n_threads; ++i)
            threads.emplace_back([&, i] {
                for (int r = 0; r < kRunsPerThread; ++r)
                    got[static_cast<size_t>(i)].push_back(
                        run_for_answer(sessions[static_cast<size_t>(i)].get(), clips[static_cast<size_t>(i)]));
            });
        for (auto & t : threads) t.join();
        for (int i = 0; i < n_threads; ++i)
            for (int r = 0; r < kRunsPerThread; ++r)
                EXPECT_EQ(first_difference(got[static_cast<size_t>(i)][static_cast<size_t>(r)],
                                           alone[static_cast<size_t>(i)]),
                          "")
                    << "session " << i << " run " << r << " against the run alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Heads, ConcurrentSessionsTest, ::testing::Values(ParakeetHead::kTdt, ParakeetHead::kCtc),
                         [](const auto & info) { return info.param == ParakeetHead::kTdt ? "Tdt" : "Ctc"; });

}  // namespace
}  // namespace sornak::test
