// While the compute threads' spin is throttled, small graphs run on fewer threads than the
// session asked for. A session's answer must not change with that: every architecture's model
// answers the same clip bit for bit whether the machine was found busy or quiet.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/spin_throttle.h"
#include "sornak.h"
#include "support/fixture_files.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

constexpr int kSessionThreads = 3;

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Answer {
    sornak_status status = SORNAK_STATUS_OK;
    std::string text;
    std::vector<sornak_token> tokens;
    std::vector<sornak_speaker_segment> speakers;
};

Answer answer(sornak_session * s, const std::vector<float> & pcm) {
    Answer a;
    a.status = sornak_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    if (a.status != SORNAK_STATUS_OK) return a;
    a.text = sornak_full_text(s);
    for (int i = 0; i < sornak_n_tokens(s); ++i) {
        sornak_token t;
        sornak_token_init(&t);
        sornak_get_token(s, i, &t);
        t.text = nullptr;  // valid only until the next run
        a.tokens.push_back(t);
    }
    for (int i = 0; i < sornak_n_speaker_segments(s); ++i) {
        sornak_speaker_segment g;
        sornak_speaker_segment_init(&g);
        sornak_get_speaker_segment(s, i, &g);
        a.speakers.push_back(g);
    }
    return a;
}

void expect_same(const Answer & quiet, const Answer & busy) {
    ASSERT_EQ(quiet.status, busy.status);
    EXPECT_EQ(quiet.text, busy.text);
    ASSERT_EQ(quiet.tokens.size(), busy.tokens.size());
    for (size_t i = 0; i < quiet.tokens.size(); ++i) {
        const sornak_token &q = quiet.tokens[i], &b = busy.tokens[i];
        if (q.id == b.id && q.t0_ms == b.t0_ms && q.t1_ms == b.t1_ms && same_bits(q.confidence, b.confidence)) continue;
        ADD_FAILURE() << "first differing token, " << i << ": " << q.id << " (" << q.confidence << ") quiet, " << b.id
                      << " (" << b.confidence << ") busy";
        break;
    }
    ASSERT_EQ(quiet.speakers.size(), busy.speakers.size());
    for (size_t i = 0; i < quiet.speakers.size(); ++i) {
        const sornak_speaker_segment &q = quiet.speakers[i], &b = busy.speakers[i];
        EXPECT_TRUE(q.speaker == b.speaker && q.t0_ms == b.t0_ms && q.t1_ms == b.t1_ms && same_bits(q.score, b.score))
            << "speaker segment " << i;
    }
}

TEST(HeldSpinResultsTest, EveryArchitectureAnswersAsOnAQuietMachine) {
    throttle_spin_for_run(kSessionThreads, 0, kSessionThreads);
    const bool throttles = spin_throttled();
    release_spin_throttle();
    if (!throttles) GTEST_SKIP() << "the compute threads do not run on libgomp";

    const TempDir dir;
    const std::vector<float> clip = random_values(32000, 5, 0.3f);
    for (const FixtureFile & fixture : fixture_files()) {
        SCOPED_TRACE(fixture.name);
        GgufWriter w;
        fixture.fill(w);
        const std::string path = dir.file(fixture.name + ".gguf");
        w.write(path);
        sornak_model * raw = nullptr;
        ASSERT_EQ(sornak_model_load_file(path.c_str(), nullptr, &raw), SORNAK_STATUS_OK);
        const std::unique_ptr<sornak_model, ModelFree> model(raw);
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.n_threads = kSessionThreads;
        sornak_session * s = nullptr;
        // The diarizer and the voice-activity and speaker models have no transcribing session.
        if (sornak_session_init(model.get(), &sp, &s) != SORNAK_STATUS_OK) continue;
        const std::unique_ptr<sornak_session, SessionFree> session(s);

        release_spin_throttle();
        const Answer quiet = answer(s, clip);
        // A run start that finds the machine busy holds the throttle; so does this.
        throttle_spin_for_run(kSessionThreads, 0, kSessionThreads);
        const Answer busy = answer(s, clip);
        EXPECT_TRUE(spin_throttled()) << "let go during the run: nothing was compared";
        expect_same(quiet, busy);
    }
    release_spin_throttle();
}

}  // namespace
}  // namespace sornak::test
