// The diarizer's streaming forward: the chunk windows as a table, the argument checks, and whole
// recordings through the stand-alone model's diarization run (output shape, range, independence
// of runs).
#include "arch/sortformer/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "arch/sortformer/model.h"
#include "model/diarize_output.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"

namespace sornak::sortformer {
namespace {

// The chunk planner is checked by itself, being plain arithmetic on frame counts. A small model
// then diarizes four seconds of tones twice through one session, which covers the FIFO, the cache
// compression and the reset between runs. The last case skips the session's run and calls
// stream_forward directly, where single arguments can be made bad. The loaded model owns the
// weights, so it is kept alive around each session that points at it.
TEST(SortformerStream, PlansChunkWindows) {
    struct Case {
        const char * what;
        // n_frames counts mel frames, and d of them make one encoder frame. The settings' chunk
        // and context lengths are in encoder frames; a window's start, end and chunk_end are in
        // mel frames, its two context counts in encoder frames.
        int32_t n_frames, d;
        StreamSettings s;
        std::vector<ChunkWindow> want;
    };
    StreamSettings context;
    context.chunk_len = 2, context.lc = 1, context.rc = 1;
    StreamSettings first;
    // The contexts are zero because the first-chunk mode cannot be combined with them.
    first.chunk_len = 2, first.lc = 0, first.rc = 0;
    first.first_chunk_frames = 10, first.lookback_frames = 5, first.drop_frames = 2;
    // With chunks of 2 and d = 8 a chunk covers 16 mel frames and a context 8. The second chunk of
    // 40 frames is 16 to 32, widened to 8 to 40. With 20 frames only 4 remain to the right of the
    // first chunk, and they still count as one context frame. In first-chunk mode 10 frames come
    // first, then 16 at a time: the second chunk, 10 to 26, starts 5 earlier and drops 2 encoder
    // frames of output.
    const Case cases[] = {
        {"context mode: no left context first, no right context last",
         40,
         8,
         context,
         {{0, 24, 16, 0, 1, 0}, {8, 40, 32, 1, 1, 0}, {24, 40, 40, 1, 0, 0}}},
        {"context mode: a partial last chunk rounds its context",
         20,
         8,
         context,
         {{0, 20, 16, 0, 1, 0}, {8, 20, 20, 1, 0, 0}}},
        {"first-chunk mode: look back and drop",
         40,
         8,
         first,
         {{0, 10, 10, 0, 0, 0}, {5, 26, 26, 0, 0, 2}, {21, 40, 40, 0, 0, 2}}},
        {"no frames", 0, 8, context, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<ChunkWindow> got = chunk_windows(c.n_frames, c.d, c.s);
        // Stops here on a difference, since the loop indexes the expected list by the length of
        // the result.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].start, c.want[i].start);
            EXPECT_EQ(got[i].end, c.want[i].end);
            EXPECT_EQ(got[i].chunk_end, c.want[i].chunk_end);
            EXPECT_EQ(got[i].lc_frames, c.want[i].lc_frames);
            EXPECT_EQ(got[i].rc_frames, c.want[i].rc_frames);
            EXPECT_EQ(got[i].drop, c.want[i].drop);
        }
    }
}

using Loaded = test::LoadedModel<SortformerModel>;

Loaded load_small_chunks() {
    test::ParakeetFixture f;
    // Short chunks and a small memory, so a few seconds pass through the FIFO and compress the cache.
    f.diarizer.stream_chunk_len = 6;
    // At 80 ms a frame, four seconds are about 50 frames, while FIFO and cache together hold 22,
    // so the memory overflows well before the end.
    f.diarizer.stream_fifo_len = 6;
    f.diarizer.stream_spkcache_len = 16;
    f.diarizer.stream_update_period = 6;
    return test::load_written<SortformerModel>([&](test::GgufWriter & w) { f.fill_sortformer(w); }, "stream.gguf");
}

// A sine of 220 Hz for two seconds, then 660 Hz, at 16 kHz. Both have finished whole cycles at the
// switch, 440 and 1320, so the signal has no jump there.
std::vector<float> tones(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * (t < 2.0 ? 220 : 660) * t));
    }
    return pcm;
}

TEST(SortformerStream, DiarizesAWholeRecordingChunkByChunk) {
    const Loaded l = load_small_chunks();
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    std::unique_ptr<sornak_diarize_session> base(diarize_session_new());
    base->model = l.model.get();
    // The cast to a reference throws if the factory made another kind of session, so the case
    // fails here instead of reading the wrong type.
    auto & session = dynamic_cast<SortformerSession &>(*base);
    const std::vector<float> pcm = tones(16000 * 4);
    DiarizeOutput out;
    ASSERT_EQ(diarize_run(base.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr, &out), SORNAK_STATUS_OK);

    // The features hold 16 mel values per frame.
    const int mel_frames = static_cast<int>(session.features.size()) / 16;
    EXPECT_EQ(out.n_speakers, 4);
    EXPECT_DOUBLE_EQ(out.frame_ms, 80.0);
    EXPECT_GT(out.n_frames, 40);
    // Division rounded up, as a partial group of eight mel frames can still give an output frame:
    // 401 mel frames allow at most 51.
    EXPECT_LE(out.n_frames, (mel_frames + 7) / 8);
    EXPECT_LE(out.n_frames, session.stream.cache.out_frames);
    ASSERT_EQ(out.probs.size(), static_cast<size_t>(out.n_frames) * 4);
    for (float p : out.probs) {
        ASSERT_TRUE(std::isfinite(p));
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
    // Without a compression the checks above would say nothing about a compressed cache.
    EXPECT_GT(session.stream.cache.compressions, 0);
    EXPECT_LE(session.stream.cache.cache_len, 16);

    // Each run starts from an empty memory.
    DiarizeOutput again;
    // Runs on the same session and is compared exactly, because frames left over in the FIFO or
    // the cache would change the probabilities.
    ASSERT_EQ(diarize_run(base.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr, &again), SORNAK_STATUS_OK);
    EXPECT_EQ(again.probs, out.probs);
}

TEST(SortformerStream, RefusesBadArgumentsAndTakesAnEmptyRecording) {
    const Loaded l = load_small_chunks();
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const SortformerModel & m = l.m();
    std::unique_ptr<sornak_diarize_session> session(diarize_session_new());
    session->model = l.model.get();
    // The forward is called directly below, so the scheduler it is given has to be made first.
    ASSERT_EQ(session->ensure_run_scheduler(m.backends.backends, 8192, "sortformer"), SORNAK_STATUS_OK);
    const StreamModel model{m.hparams, m.encoder, m.encoder_weights, m.head, m.backend_name.c_str()};
    StreamState state;
    const std::vector<float> mel(16 * 8, 0.0f);
    StreamSettings s = stream_settings(m.hparams, 0);
    // No frames is a valid recording: the call succeeds and the state stays empty.
    EXPECT_EQ(stream_forward(state, model, session->run_sched, 1, s, mel.data(), 16, 0, nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(state.cache.out_frames, 0);
    EXPECT_TRUE(state.cache.out_probs.empty());
    // Eight frames from here on, since with none the call succeeds; this call lacks only the
    // scheduler, the next only the features.
    EXPECT_EQ(stream_forward(state, model, nullptr, 1, s, mel.data(), 16, 8, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stream_forward(state, model, session->run_sched, 1, s, nullptr, 16, 8, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    s.first_chunk_frames = 8;  // with the context of the model's settings still on
    // Scheduler, features and frame count are all good here, which leaves the mix of the two
    // window modes as the reason to refuse.
    EXPECT_EQ(stream_forward(state, model, session->run_sched, 1, s, mel.data(), 16, 8, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak::sortformer
