// The stream hooks: extension checks, the cache-aware feed and finish with their commit, revision
// and latency figures on scripted heads, a failed step that breaks the stream, the model's sample
// rate in the figures, bounded memory over a long stream; the buffered window arithmetic, its
// mask, the prompt input and the token times at the end.
#include <gtest/gtest.h>

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/forced_head.h"
#include "arch/parakeet/session_fixture.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

using parakeet::ParakeetSession;

const ForcedScript kSpelled{4, {{4, 1}, {1, 2}, {2, 3}}};  // <en-US> ▁hel lo ▁world, then blanks
const ForcedScript kSilent{kBlank, {}};
const ForcedScript kEndless{5, {{5, 6}, {6, 5}}};  // ▁a ▁w6 ▁a … up to the symbol cap on every frame

class StreamTest : public ::testing::Test {
  protected:
    std::string write(const ParakeetFixture & f, const std::string & name) {
        const std::string path = dir_.file(name);
        write_stream_model(f, path);
        return path;
    }
    std::string write_forced(ParakeetFixture f, const ForcedScript & script, const std::string & name) {
        f.pieces = forced_fixture(ParakeetHead::kRnnt).pieces;
        const std::string path = dir_.file(name);
        ForcedHead(f, script).write(path, [&](GgufWriter & w) { add_stream_keys(f, w); });
        return path;
    }

    static sornak_status feed(const Loaded & m, const std::vector<float> & pcm, sornak_stream_update * u) {
        return parakeet::stream_feed(m.session.get(), pcm.data(), static_cast<int>(pcm.size()), u);
    }

    TempDir dir_;
};

sornak_stream_params stream_params(const void * ext) {
    sornak_stream_params p{};
    p.struct_size = sizeof p;
    p.ext = ext;
    return p;
}

TEST_F(StreamTest, CacheAwareExtensionPicksTheContext) {
    Loaded m(write(cache_aware_fixture(), "cache_aware.gguf"));
    ASSERT_TRUE(m.session);
    struct Case {
        uint64_t size;
        uint32_t tag;
        int32_t right;
        sornak_status status;
        int left_out, right_out;
        const char * message;
    };
    const Case cases[] = {
        {24, SORNAK_EXT_TAG_PKST, -1, SORNAK_STATUS_OK, 4, 1, nullptr},
        {24, SORNAK_EXT_TAG_PKST, 0, SORNAK_STATUS_OK, 6, 0, nullptr},
        {32, SORNAK_EXT_TAG_PKST, 3, SORNAK_STATUS_OK, 8, 3, nullptr},
        {24, SORNAK_EXT_TAG_PKST, 2, SORNAK_STATUS_INVALID_ARGUMENT, 0, 0,
         "parakeet: requested att_context_right=2 not in model's training menu; available: 1 0 3 "},
        {24, SORNAK_EXT_TAG_PKST, -2, SORNAK_STATUS_INVALID_ARGUMENT, 0, 0,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {20, SORNAK_EXT_TAG_PKST, 0, SORNAK_STATUS_BAD_STRUCT_SIZE, 0, 0, nullptr},
        {24, SORNAK_EXT_TAG_PKBS, 0, SORNAK_STATUS_INVALID_ARGUMENT, 0, 0, nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.right);
        sornak_parakeet_stream_ext ext{};
        ext.struct_size = c.size;
        ext.tag = c.tag;
        ext.att_context_right = c.right;
        const sornak_stream_params sp = stream_params(&ext);
        LogCapture log;
        EXPECT_EQ(parakeet::stream_validate(m.session.get(), nullptr, &sp), c.status);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message));
        }
        int left = 0, right = 0;
        EXPECT_EQ(parakeet::check_stream_ext(m.parakeet_model(), &sp, &left, &right), c.status);
        if (c.status == SORNAK_STATUS_OK) {
            EXPECT_EQ(left, c.left_out);
            EXPECT_EQ(right, c.right_out);
        }
    }
    int left = 0, right = 0;
    EXPECT_EQ(parakeet::check_stream_ext(m.parakeet_model(), nullptr, &left, &right), SORNAK_STATUS_OK);
    EXPECT_EQ(left, 4);
    EXPECT_EQ(right, 1);
    // Regular attention does not stream.
    Loaded regular(write(ParakeetFixture{}, "regular.gguf"));
    ASSERT_TRUE(regular.session);
    EXPECT_EQ(parakeet::stream_validate(regular.session.get(), nullptr, nullptr), SORNAK_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(parakeet::stream_begin(regular.session.get(), nullptr, nullptr), SORNAK_STATUS_NOT_IMPLEMENTED);
}

TEST_F(StreamTest, CacheAwareFeedsCommitAndReportTheirFigures) {
    Loaded m(write_forced(cache_aware_fixture(), kSpelled, "spelled.gguf"));
    ASSERT_TRUE(m.session);
    sornak_session & s = *m.session;
    const auto & p = m.parakeet_session().stream_progress;

    // Never begun: refused.
    sornak_stream_update u = stream_update();
    EXPECT_EQ(feed(m, noise(8000), &u), SORNAK_STATUS_INVALID_ARGUMENT);

    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    // Less than one front-end frame: nothing happens.
    u = stream_update();
    ASSERT_EQ(feed(m, noise(100), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.revision, 0);
    EXPECT_EQ(p.mel_consumed, 0);
    parakeet::stream_reset(m.session.get());
    EXPECT_TRUE(p.pending.empty());

    // 0.5 s: 51 mel frames, 2 held back as guard; chunks of 9, then 16: 41 consumed.
    u = stream_update();
    ASSERT_EQ(feed(m, noise(8000, 1), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(p.mel_consumed, 41);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(u.received_ms, 500);
    EXPECT_EQ(u.covered_ms, 410);
    EXPECT_EQ(u.latency_ms, 90);
    EXPECT_STREQ(sornak_full_text(&s), "hello world");
    EXPECT_EQ(sornak_n_tokens(&s), 3);
    EXPECT_EQ(sornak_n_words(&s), 0);
    EXPECT_EQ(sornak_n_segments(&s), 0);
    EXPECT_EQ(sornak_returned_timestamp_kind(&s), SORNAK_TIMESTAMPS_TOKEN);
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[0].word, -1);
    EXPECT_EQ(s.tokens[0].t1_ms, 80);
    // Pending audio is cut to what the next chunk's context reaches: 30 frames of hop go.
    EXPECT_EQ(p.samples_dropped, 4800);
    EXPECT_EQ(p.pending.size(), 3200u);

    // Another 0.5 s: 60 frames available, 48 consumed; no new token, no new revision.
    u = stream_update();
    ASSERT_EQ(feed(m, noise(8000, 2), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(p.mel_consumed, 89);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(u.received_ms, 1000);
    EXPECT_EQ(u.covered_ms, 890);
    EXPECT_EQ(u.latency_ms, 110);

    // The finish takes the 12 frames left, guard included, and covers everything.
    u = stream_update();
    ASSERT_EQ(parakeet::stream_finish(m.session.get(), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(p.mel_consumed, 101);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.revision, 2);
    EXPECT_EQ(u.covered_ms, 1000);
    EXPECT_EQ(u.latency_ms, 0);
    EXPECT_STREQ(sornak_full_text(&s), "hello world");
    EXPECT_EQ(s.stream.n_tokens_reported, 3);
}

TEST_F(StreamTest, TokensBeforeAnAbortAreCommittedByTheNextFeed) {
    Loaded m(write_forced(cache_aware_fixture(), kSpelled, "spelled.gguf"));
    ASSERT_TRUE(m.session);
    sornak_session & s = *m.session;
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    // Asked at the start of the feed and before each chunk: the second chunk is aborted, after the
    // first decoded every token.
    int asked = 0;
    s.abort_user_data = &asked;
    s.abort_callback = [](void * user) { return ++*static_cast<int *>(user) == 3 ? 1 : 0; };
    sornak_stream_update u = stream_update();
    ASSERT_EQ(feed(m, noise(8000), &u), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(m.parakeet_session().stream_progress.decoded.size(), 4u);
    EXPECT_STREQ(sornak_full_text(&s), "");
    s.aborted = 0;
    ASSERT_EQ(feed(m, noise(100), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.revision, 1);
    EXPECT_STREQ(sornak_full_text(&s), "hello world");
}

TEST_F(StreamTest, FinishWithoutTokensCommitsAnEmptyResult) {
    Loaded m(write_forced(cache_aware_fixture(), kSilent, "silent.gguf"));
    ASSERT_TRUE(m.session);
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    sornak_stream_update u = stream_update();
    ASSERT_EQ(feed(m, noise(8000), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.revision, 0);
    ASSERT_EQ(parakeet::stream_finish(m.session.get(), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(m.session->has_result, 0);
    EXPECT_STREQ(sornak_full_text(m.session.get()), "");
}

TEST_F(StreamTest, FiguresUseTheModelsSampleRate) {
    ParakeetFixture f = cache_aware_fixture();
    f.sample_rate = 8000;
    f.f_max = 4000.0f;
    Loaded m(write(f, "8k.gguf"));
    ASSERT_TRUE(m.session);
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    sornak_stream_update u = stream_update();
    ASSERT_EQ(feed(m, noise(8000), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.received_ms, 1000);
    // 20 ms per mel frame at 8 kHz.
    EXPECT_EQ(u.covered_ms, m.parakeet_session().stream_progress.mel_consumed * 20);
}

TEST_F(StreamTest, DiarizationRequestWarnsAndStreamsSingleSpeaker) {
    ParakeetFixture f = cache_aware_fixture();
    f.embedded_diarizer = true;
    Loaded m(write_forced(f, kSpelled, "diarizer.gguf"));
    ASSERT_TRUE(m.session);
    sornak_run_params params;
    sornak_run_params_init(&params);
    params.diarize = SORNAK_TOGGLE_ON;
    LogCapture log;
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), &params, nullptr), SORNAK_STATUS_OK);
    EXPECT_TRUE(
        log.contains("parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                     "single-speaker (use sornak_run for multitalker)"));
    sornak_stream_update u = stream_update();
    ASSERT_EQ(feed(m, noise(8000), &u), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(m.session.get()), "hello world");
    EXPECT_TRUE(m.session->speaker_segments.empty());
}

TEST_F(StreamTest, FailedStepBreaksTheStreamUntilBegunAgain) {
    // A TDT head fails the first chunk's decode after the caches took the chunk.
    ParakeetFixture f = cache_aware_fixture();
    f.head = ParakeetHead::kTdt;
    Loaded m(write(f, "tdt.gguf"));
    ASSERT_TRUE(m.session);
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    sornak_stream_update u = stream_update();
    EXPECT_EQ(feed(m, noise(8000), &u), SORNAK_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(u.revision, -1);  // untouched
    // Feeding on would encode the chunk against caches that already hold it.
    EXPECT_EQ(feed(m, noise(8000), &u), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(parakeet::stream_finish(m.session.get(), &u), SORNAK_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(feed(m, noise(100), &u), SORNAK_STATUS_OK);

    // An abort is not a failure: the stream goes on.
    sornak_session & s = *m.session;
    s.abort_callback = [](void *) { return 1; };
    EXPECT_EQ(feed(m, noise(100), &u), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(s.aborted, 1);
    s.abort_callback = nullptr;
    s.aborted = 0;
    EXPECT_EQ(feed(m, noise(100), &u), SORNAK_STATUS_OK);
}

TEST_F(StreamTest, MemoryStaysBoundedOverTenMinutes) {
    // 8 kHz audio (50 mel frames a second) in chunks of 128 mel frames keeps the step count small.
    ParakeetFixture f = cache_aware_fixture();
    f.sample_rate = 8000;
    f.f_max = 4000.0f;
    f.att_context_choices = {4, 1, 4, 15};
    // One thread: a tiny graph gains nothing from more, and a loaded machine makes them wait.
    Loaded m(write_forced(f, kSilent, "silent.gguf"), 1);
    ASSERT_TRUE(m.session);
    sornak_parakeet_stream_ext ext{};
    ext.struct_size = sizeof ext;
    ext.tag = SORNAK_EXT_TAG_PKST;
    ext.att_context_right = 15;
    const sornak_stream_params sp = stream_params(&ext);
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, &sp), SORNAK_STATUS_OK);
    const auto & p = m.parakeet_session().stream_progress;
    const std::vector<float> second = noise(8000, 9);
    size_t most_pending = 0, most_features = 0;
    sornak_stream_update u = stream_update();
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(feed(m, second, &u), SORNAK_STATUS_OK) << i;
        most_pending = std::max(most_pending, p.pending.size());
        most_features = std::max(most_features, p.features.size());
    }
    EXPECT_EQ(u.received_ms, 600000);
    EXPECT_GE(u.covered_ms, 600000 - 3000);
    // A second of new audio plus at most a chunk, its guard and its context of mel frames.
    const size_t bound = 8000 + (128 + 2 + 9) * 160;
    EXPECT_LT(most_pending, bound);
    EXPECT_LE(most_features, static_cast<size_t>(16) * (bound / 160 + 1));
    EXPECT_TRUE(p.decoded.empty());
}

// ---- Buffered streaming ----

TEST_F(StreamTest, BufferedExtensionPicksTheWindow) {
    ParakeetFixture f = buffered_fixture();
    Loaded m(write(f, "buffered.gguf"));
    ASSERT_TRUE(m.session);
    struct Case {
        int32_t left_ms, chunk_ms, right_ms;
        sornak_status status;
        int l, c, r;
        const char * message;
    };
    const Case cases[] = {
        {-1, -1, -1, SORNAK_STATUS_OK, 4, 4, 2, nullptr},
        {0, 160, 80, SORNAK_STATUS_OK, 0, 2, 1, nullptr},
        {160, -1, 0, SORNAK_STATUS_OK, 2, 4, 0, nullptr},
        {100, -1, -1, SORNAK_STATUS_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R)_ms = (100, -1, -1) is invalid. Use -1 on any field to select the "
         "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {-2, -1, -1, SORNAK_STATUS_INVALID_ARGUMENT, 0, 0, 0, "is invalid"},
        {80, -1, -1, SORNAK_STATUS_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (1, 4, 2) encoder frames not in model menu. Allowed L=0,2,4, "
         "C=2,4, R=0,1,2,"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.left_ms) + " " + std::to_string(c.chunk_ms) + " " + std::to_string(c.right_ms));
        sornak_parakeet_buffered_ext ext{};
        ext.struct_size = sizeof ext;
        ext.tag = SORNAK_EXT_TAG_PKBS;
        ext.left_ms = c.left_ms;
        ext.chunk_ms = c.chunk_ms;
        ext.right_ms = c.right_ms;
        const sornak_stream_params sp = stream_params(&ext);
        LogCapture log;
        int l = 0, ch = 0, r = 0;
        EXPECT_EQ(parakeet::check_buffered_ext(m.parakeet_model(), &sp, &l, &ch, &r), c.status);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back());
        }
        if (c.status == SORNAK_STATUS_OK) {
            EXPECT_EQ(l, c.l);
            EXPECT_EQ(ch, c.c);
            EXPECT_EQ(r, c.r);
        }
    }
    sornak_parakeet_buffered_ext small{};
    small.struct_size = 24;
    small.tag = SORNAK_EXT_TAG_PKBS;
    const sornak_stream_params sp = stream_params(&small);
    EXPECT_EQ(parakeet::stream_validate(m.session.get(), nullptr, &sp), SORNAK_STATUS_BAD_STRUCT_SIZE);

    // A chunk of 0 frames from the menu: refused without a message.
    f.att_chunk_chunk_choices = {0, 2};
    Loaded zero(write(f, "zero_chunk.gguf"));
    ASSERT_TRUE(zero.session);
    sornak_parakeet_buffered_ext ext{};
    ext.struct_size = sizeof ext;
    ext.tag = SORNAK_EXT_TAG_PKBS;
    ext.left_ms = ext.right_ms = -1;
    ext.chunk_ms = 0;
    const sornak_stream_params zp = stream_params(&ext);
    LogCapture log;
    int l = 0, ch = 0, r = 0;
    EXPECT_EQ(parakeet::check_buffered_ext(zero.parakeet_model(), &zp, &l, &ch, &r), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(StreamTest, BufferedChunkedMaskIsExact) {
    // T 8, L 2, C 2, R 1, 7 valid frames: query t of chunk start b sees [b − 2, min(b + 2, 6)].
    std::vector<float> mask;
    parakeet::build_chunked_mask(mask, 8, 2, 2, 1, 7);
    ASSERT_EQ(mask.size(), 64u);
    for (int t = 0; t < 8; ++t)
        for (int k = 0; k < 8; ++k) {
            const int b = 2 * (t / 2);
            const bool open = t < 7 && k < 7 && k >= b - 2 && k <= std::min(b + 2, 7);
            EXPECT_EQ(mask[static_cast<size_t>(t * 8 + k)], open ? 0.0f : -INFINITY) << t << " " << k;
        }
    EXPECT_EQ(mask[0 * 8 + 2], 0.0f);  // chunk 0 sees its right context
    EXPECT_EQ(mask[0 * 8 + 3], -INFINITY);
    EXPECT_EQ(mask[6 * 8 + 3], -INFINITY);  // chunk 6 sees from 4 on
    EXPECT_EQ(mask[6 * 8 + 4], 0.0f);
}

TEST_F(StreamTest, BufferedWindowsAdvanceByTheirArithmetic) {
    // Frames of 1280 samples; L 4, C 4, R 2 frames: 5120, 5120 and 2560 samples.
    Loaded m(write_forced(buffered_fixture(), kSpelled, "spelled.gguf"));
    ASSERT_TRUE(m.session);
    const auto & p = m.parakeet_session().stream_progress;
    sornak_stream_update u = stream_update();

    // Finishing at once: no window, an empty result.
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    ASSERT_EQ(parakeet::stream_finish(m.session.get(), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(p.window_counter, 0);
    EXPECT_EQ(u.text_changed, 0);

    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    struct Step {
        int samples;
        int windows;
        int64_t consumed, left, take, carry, covered_ms;
    };
    const Step steps[] = {
        {7679, 0, 0, 0, 0, 0, 0},              // not yet C + R
        {1, 1, 7680, 0, 5120, 2560, 320},      // [C | R]
        {5119, 1, 7680, 0, 5120, 2560, 320},   // the next C not complete
        {1, 2, 12800, 5120, 5120, 2560, 640},  // [C | C | R]: left grows to one chunk
        {5120, 3, 17920, 5120, 5120, 2560, 960},
        {10240, 5, 28160, 5120, 5120, 2560, 1600},  // two windows in one feed
    };
    for (const Step & st : steps) {
        SCOPED_TRACE(st.samples);
        ASSERT_EQ(feed(m, noise(st.samples, static_cast<uint64_t>(st.samples)), &u), SORNAK_STATUS_OK);
        EXPECT_EQ(p.window_counter, st.windows);
        EXPECT_EQ(p.consumed, st.consumed);
        EXPECT_EQ(p.window_left, st.left);
        EXPECT_EQ(p.take, st.take);
        EXPECT_EQ(p.carry, st.carry);
        if (st.windows) {
            EXPECT_EQ(u.covered_ms, st.covered_ms);
        }
    }
    EXPECT_STREQ(sornak_full_text(m.session.get()), "hello world");
    // Every window decoded its chunk's 4 frames.
    EXPECT_EQ(m.parakeet_session().stream_frame_offset, 20);

    // The finish: the carried right context and 1000 new samples as the chunk, 2560 zeros after.
    ASSERT_EQ(feed(m, noise(1000, 5), &u), SORNAK_STATUS_OK);
    ASSERT_EQ(parakeet::stream_finish(m.session.get(), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(p.window_counter, 6);
    EXPECT_EQ(p.take, 3560 + 2560);
    EXPECT_EQ(p.carry, 0);
    EXPECT_EQ(p.window_left, 9240);  // the window stays within L + C + R samples less the chunk
    EXPECT_EQ(u.covered_ms, u.received_ms);
    EXPECT_EQ(u.received_ms, (28160 + 1000) / 16);
}

TEST_F(StreamTest, BufferedTokenTimesStayWithinTheAudioReceived) {
    Loaded m(write_forced(buffered_fixture(), kEndless, "endless.gguf"));
    ASSERT_TRUE(m.session);
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    sornak_stream_update u = stream_update();
    ASSERT_EQ(feed(m, noise(7680 + 3000), &u), SORNAK_STATUS_OK);
    ASSERT_EQ(parakeet::stream_finish(m.session.get(), &u), SORNAK_STATUS_OK);
    const sornak_session & s = *m.session;
    ASSERT_FALSE(s.tokens.empty());
    int64_t last = 0;
    for (const TokenEntry & t : s.tokens) {
        EXPECT_LE(t.t1_ms, u.received_ms);
        EXPECT_LE(t.t0_ms, t.t1_ms);
        last = std::max(last, t.t1_ms);
    }
    // The final window's right context of zeros reached past the audio: its tokens were clamped.
    EXPECT_EQ(last, u.received_ms);
}

TEST_F(StreamTest, BufferedPromptInputCarriesTheSessionLanguage) {
    ParakeetFixture f = buffered_fixture();
    f.num_prompts = 2;
    Loaded m(write(f, "prompt.gguf"));
    ASSERT_TRUE(m.session);
    ParakeetSession & s = m.parakeet_session();
    for (const char * language : {"en", "de"}) {
        SCOPED_TRACE(language);
        sornak_run_params params;
        sornak_run_params_init(&params);
        std::string caller = language;
        params.language = caller.c_str();
        ASSERT_EQ(parakeet::stream_begin(m.session.get(), &params, nullptr), SORNAK_STATUS_OK);
        // The caller's text may change or go once the stream began.
        caller.assign("zz");
        sornak_stream_update u = stream_update();
        ASSERT_EQ(feed(m, noise(7680), &u), SORNAK_STATUS_OK);
        ASSERT_EQ(s.stream_progress.window_counter, 1);
        // The window's graph is still in its context: its prompt input holds the language's row.
        ggml_tensor * prompt = ggml_get_tensor(s.chunk_encoder.compute_ctx, "prompt.one_hot.in");
        ASSERT_NE(prompt, nullptr);
        std::vector<float> onehot(static_cast<size_t>(ggml_nelements(prompt)));
        ggml_backend_tensor_get(prompt, onehot.data(), 0, ggml_nbytes(prompt));
        const int id = std::string(language) == "en" ? 0 : 1;
        for (size_t i = 0; i < onehot.size(); ++i)
            EXPECT_EQ(onehot[i], static_cast<int>(i % 2) == id ? 1.0f : 0.0f) << i;
    }
    sornak_run_params params;
    sornak_run_params_init(&params);
    params.language = "fr";
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), &params, nullptr), SORNAK_STATUS_OK);
    LogCapture log;
    sornak_stream_update u = stream_update();
    EXPECT_EQ(feed(m, noise(7680), &u), SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("parakeet buffered: language \"fr\" not in prompt dictionary"));
}

}  // namespace
}  // namespace sornak::test
