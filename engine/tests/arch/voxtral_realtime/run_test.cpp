// voxtral_realtime's whole-clip run through sornak_run: designed decoders whose answer is known
// (the text one token per audio position after the prompt, its end, the segment, the control
// tokens kept out of the text), every verify width giving the plain steps' tokens, the decoder
// cache sized for what the widest verify pass writes, and the run's failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/small_session.h"
#include "support/voxtral_realtime_fixture.h"

namespace sornak::voxtral_realtime {
namespace {

using test::tone;
using test::VoxtralRealtimeFixture;

int32_t id(const std::string & piece) { return VoxtralRealtimeFixture::id(piece); }
const int32_t kPad = id("[STREAMING_PAD]");
const int32_t kEos = id("</s>");
const int32_t kHello = id("Ġhello");
const int32_t kWorld = id("Ġworld");

using Loaded = test::FixtureSession<Model, Session>;

Loaded open(const VoxtralRealtimeFixture & f) { return test::open_fixture<Model, Session>(f, "vr.gguf"); }

Loaded designed(const std::vector<int32_t> & cycle) {
    VoxtralRealtimeFixture f;
    f.successor_cycle(cycle);
    return open(f);
}

sornak_run_params width(int k) {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.arch_int_option = k;
    return p;
}

// The raw text (every generated token decoded) of a whole-clip run with verify width k.
std::string tokens_of(const Loaded & l, int n_samples, int32_t k) {
    const std::vector<float> pcm = tone(n_samples);
    std::string text;
    EXPECT_EQ(run_offline(l.s(), l.m(), pcm.data(), n_samples, kRunDelay, false, k, &text), SORNAK_STATUS_OK);
    return l.s().raw_text;
}

TEST(VoxtralRealtimeRun, DesignedAnswerThroughThePublicRun) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        int n_samples;
        std::string text;
        std::string raw;
    };
    const Case cases[] = {
        {"the answer, then the end token", {kPad, kHello, kWorld, kEos}, 16000, "hello world", " hello world"},
        {"the end token first: empty text, raw text kept", {kPad, kEos}, 16000, "", "</s>"},
        // 1 s of audio: 13 tokens + 32 + 30 + 11 = 86 positions; the prefill's token and one per
        // step at positions 63 … 85: 24 tokens, eight rounds of the cycle.
        {"no end: one token per audio position",
         {kPad, kHello, kWorld},
         16000,
         "hello world hello world hello world hello world hello world hello world hello world hello world",
         ""},
        {"a clip of one sample still decodes", {kPad, kHello, kEos}, 1, "hello", " hello"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = designed(c.cycle);
        ASSERT_TRUE(l.session);
        for (int k : {-1, 0, 3}) {
            SCOPED_TRACE(k);
            const std::vector<float> pcm = tone(c.n_samples);
            const sornak_run_params p = width(k);
            ASSERT_EQ(sornak_run(l.session.get(), pcm.data(), c.n_samples, &p), SORNAK_STATUS_OK);
            EXPECT_EQ(std::string(sornak_full_text(l.session.get())), c.text);
            if (!c.raw.empty()) {
                EXPECT_EQ(l.s().raw_text, c.raw);
            }
            ASSERT_EQ(sornak_n_segments(l.session.get()), 1);
            EXPECT_EQ(l.s().segments[0].t1_ms, c.n_samples * 1000 / 16000);
        }
    }
}

TEST(VoxtralRealtimeRun, EveryVerifyWidthGivesThePlainStepsTokens) {
    // Random weights: the tokens depend on the audio and on every position; a repeating cycle:
    // the drafts from the history are mostly right.
    VoxtralRealtimeFixture random;
    VoxtralRealtimeFixture cycling;
    cycling.successor_cycle({kPad, kHello, kWorld, id("Ġagain")});
    for (const VoxtralRealtimeFixture * f : {&random, &cycling}) {
        const Loaded l = open(*f);
        ASSERT_TRUE(l.session);
        const std::string plain = tokens_of(l, 20000, 0);
        EXPECT_GT(plain.size(), 5u);
        for (int32_t k = 1; k <= kMaxVerifyWidth; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(tokens_of(l, 20000, k), plain);
        }
    }
}

TEST(VoxtralRealtimeRun, VerifyWidthFollowsTheArchOption) {
    sornak_run_params old = width(5);
    old.struct_size = 64;
    const struct {
        const sornak_run_params * params;
        int32_t k;
    } cases[] = {{nullptr, 1}, {&old, 1}};
    for (const auto & c : cases) EXPECT_EQ(verify_width(c.params), c.k);
    for (const auto & [option, k] :
         std::vector<std::pair<int, int>>{{-1, 1}, {-7, 1}, {0, 0}, {1, 1}, {7, 7}, {8, 8}, {9, 8}, {1000, 8}}) {
        const sornak_run_params p = width(option);
        EXPECT_EQ(verify_width(&p), k) << option;
    }
}

// The widest verify pass writes K rows past the last audio position: a cache that only just
// holds the audio positions grows before the passes run.
TEST(VoxtralRealtimeRun, DecoderCacheHoldsTheWidestVerifyWindow) {
    const Loaded l = designed({kPad, kHello, kWorld});
    ASSERT_TRUE(l.session);
    const std::string plain = tokens_of(l, 16000, 0);
    const Hparams & hp = l.m().hparams;
    for (int32_t k : {1, kMaxVerifyWidth}) {
        SCOPED_TRACE(k);
        Session & s = l.s();
        causal_lm::kv_free(&s.dec_kv);
        // 86 audio positions for one second.
        ASSERT_TRUE(
            causal_lm::kv_init(&s.dec_kv, l.m().backends.primary, 87, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers, 1));
        EXPECT_EQ(tokens_of(l, 16000, k), plain);
        EXPECT_GE(s.dec_kv.n_ctx, 86 + k);
    }
}

TEST(VoxtralRealtimeRun, FailuresReturnTheirStatus) {
    VoxtralRealtimeFixture short_positions;
    short_positions.max_position = 80;
    const Loaded l = open(short_positions);
    ASSERT_TRUE(l.session);
    const std::vector<float> pcm = tone(16000);
    {
        test::LogCapture log;
        EXPECT_EQ(sornak_run(l.session.get(), pcm.data(), 16000, nullptr), SORNAK_STATUS_INPUT_TOO_LONG);
        EXPECT_TRUE(log.contains("voxtral_realtime run: clip needs 87 positions > model max 80"));
    }
    const Loaded ok = designed({kPad, kHello, kEos});
    int calls = 0;
    ok.s().abort_callback = [](void * user) { return ++*static_cast<int *>(user) > 1 ? 1 : 0; };
    ok.s().abort_user_data = &calls;
    // The first question comes before the run, the second before the first decoder pass.
    EXPECT_EQ(sornak_run(ok.session.get(), pcm.data(), 16000, nullptr), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ok.s().aborted, 1);
}

}  // namespace
}  // namespace sornak::voxtral_realtime
