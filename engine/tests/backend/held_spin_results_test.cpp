// While the compute threads' spin is throttled, small graphs run on fewer threads than the
// session asked for. A session's answer must not change with that: every architecture's model
// answers the same clip bit for bit whether the machine was found busy or quiet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/spin_throttle.h"
#include "sornak.h"
#include "support/fixture_files.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"
#include "support/session_answer.h"

namespace sornak::test {
namespace {

constexpr int kSessionThreads = 3;

TEST(HeldSpinResultsTest, EveryArchitectureAnswersAsOnAQuietMachine) {
    throttle_spin_for_run(kSessionThreads, 0, kSessionThreads);
    const bool throttles = spin_throttled();
    release_spin_throttle();
    if (!throttles) GTEST_SKIP() << "the compute threads do not run on libgomp";

    const std::vector<float> clip = random_values(32000, 5, 0.3f);
    // Whisper falls back to sampling at a temperature, from a fresh seed per run unless given one:
    // both runs must draw the same.
    sornak_whisper_run_ext seeded;
    sornak_whisper_run_ext_init(&seeded);
    seeded.seed = 7;
    sornak_run_params whisper_params;
    sornak_run_params_init(&whisper_params);
    whisper_params.ext = &seeded;
    for (const FixtureFile & fixture : fixture_files()) {
        SCOPED_TRACE(fixture.name);
        const LoadedModel<sornak_model> loaded = load_written<sornak_model>(fixture.fill, "model.gguf");
        ASSERT_EQ(loaded.status, SORNAK_STATUS_OK);
        sornak_model * model = loaded.model.get();
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.n_threads = kSessionThreads;
        sornak_session * s = nullptr;
        // The diarizer and the voice-activity and speaker models have no transcribing session.
        if (sornak_session_init(model, &sp, &s) != SORNAK_STATUS_OK) continue;
        const std::unique_ptr<sornak_session, SessionFree> session(s);

        const sornak_run_params * params = fixture.name == "whisper" ? &whisper_params : nullptr;
        release_spin_throttle();
        const SessionAnswer quiet = run_for_answer(s, clip, params);
        // A run start that finds the machine busy holds the throttle; so does this.
        throttle_spin_for_run(kSessionThreads, 0, kSessionThreads);
        const SessionAnswer busy = run_for_answer(s, clip, params);
        EXPECT_TRUE(spin_throttled()) << "let go during the run: nothing was compared";
        EXPECT_EQ(first_difference(quiet, busy), "") << "quiet against busy";
    }
    release_spin_throttle();
}

}  // namespace
}  // namespace sornak::test
