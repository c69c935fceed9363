// The voxtral batched run, reached through the descriptor: batched results equal the single runs
// utterance by utterance (statuses included), every case the batched graphs cannot take runs one
// utterance at a time with the same results, each utterance keeps its own real status, and a batch
// hands back exactly its own results.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "arch/voxtral/run.h"
#include "graph/graph_fixture.h"
#include "model/arch_descriptors.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/small_session.h"
#include "support/voxtral_fixture.h"

namespace sornak::voxtral {
namespace {

using test::tone;
using test::VoxtralFixture;

// Needs no loaded model, which is why the constants below can take their ids from it at start-up.
int32_t id(const std::string & piece) { return VoxtralFixture::id(piece); }
const int32_t kEos = id("</s>");
const int32_t kTranscribe = id("[TRANSCRIBE]");
const int32_t kInstEnd = id("[/INST]");

using Loaded = test::FixtureSession<VoxtralModel, VoxtralSession>;

// An empty cycle leaves the fixture's weights random, so the answer cannot be known in advance. A
// non-empty one makes the decoder answer each token with the next, going round. The fixture comes
// by value, so setting the cycle does not touch the caller's copy.
Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0, VoxtralFixture f = {}) {
    if (!cycle.empty()) f.successor_cycle(cycle);
    return test::open_fixture<VoxtralModel, VoxtralSession>(f, "voxtral.gguf", n_ctx);
}

// Owns the samples and lays them out as the parallel pointer and length arrays that the hook
// takes. The pointers lead into this object's own buffers, so a copy would still point at the
// original's samples; it must outlive the call that reads them.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> pcm;
    std::vector<int> n;
    explicit Batch(const std::vector<int> & lengths) {
        // The second argument grows by 0.01 per index (0.03, 0.04, 0.05), so two utterances of
        // equal length are not built by the same call.
        for (size_t i = 0; i < lengths.size(); ++i)
            audio.push_back(tone(std::max(lengths[i], 0), 0.03f + 0.01f * static_cast<float>(i)));
        for (size_t i = 0; i < lengths.size(); ++i) {
            // A length of zero or less becomes a null pointer but keeps its place, so the results
            // stay aligned by index.
            pcm.push_back(lengths[i] > 0 ? audio[i].data() : nullptr);
            n.push_back(lengths[i]);
        }
    }
    int size() const { return static_cast<int>(n.size()); }
};

// The returned status speaks for the call as a whole. What became of each utterance is read
// afterwards from the session's batch_results.
sornak_status run_batch_hook(const Loaded & l, const Batch & b, const sornak_run_params * params = nullptr) {
    return voxtral::arch_ops.run_batch(l.session.get(), b.pcm.data(), b.n.data(), b.size(), params);
}

// A copy of what one single run left in the session, taken because the next run overwrites those
// fields. A t1_ms of -1 means there is no end time to compare.
struct Serial {
    sornak_status status;
    std::string text, raw;
    uint8_t has_result;
    int64_t t1_ms;
};

// Each utterance through sornak_run; a missing one is what the serial loop reports for it.
std::vector<Serial> serial_runs(const Loaded & l, const Batch & b, const sornak_run_params * params) {
    std::vector<Serial> out;
    for (int i = 0; i < b.size(); ++i) {
        const size_t k = static_cast<size_t>(i);
        if (!b.pcm[k]) {
            // The run is not called here, so the expected entry is written by hand: no text, no
            // result and no end time.
            out.push_back({SORNAK_STATUS_INVALID_ARGUMENT, "", "", 0, -1});
            continue;
        }
        const sornak_status st = sornak_run(l.session.get(), b.pcm[k], b.n[k], params);
        const int64_t t1 = l.s().segments.empty() ? -1 : l.s().segments[0].t1_ms;
        // The end time is kept only for an OK run. A truncated or repeating run can also leave a
        // segment, but its time is dropped and only the status, texts and result flag are
        // compared.
        out.push_back({st, l.s().text, l.s().raw_text, l.s().has_result, st == SORNAK_STATUS_OK ? t1 : -1});
    }
    return out;
}

void expect_equal(const std::vector<UtteranceResult> & got, const std::vector<Serial> & want) {
    // Stops this helper before a length mismatch could index past the end of want. It returns from
    // the helper only, so the calling test carries on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].raw_text, want[i].raw);
        EXPECT_EQ(got[i].has_result, want[i].has_result);
        // A want of -1 skips the segment check; otherwise exactly one segment must exist before
        // its end time is read.
        if (want[i].t1_ms >= 0) {
            ASSERT_EQ(got[i].segments.size(), 1u);
            EXPECT_EQ(got[i].segments[0].t1_ms, want[i].t1_ms);
        }
    }
}

// The init call must come first, since it would overwrite fields set before it. The strings are
// kept as bare pointers and must outlive the returned struct; the callers pass literals.
sornak_run_params params_for(sornak_task kind, const char * language = nullptr, const char * target = nullptr,
                             const char * prompt = nullptr) {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.task = kind;
    p.language = language;
    p.target_language = target;
    p.prompt = prompt;
    return p;
}

// 1 s, nothing, 3 s (past a 480-position context: 30 audio tokens where 20 fit beside the
// prompt and the 448-token reserve), 2 s and 100 samples (one whole window): the batched path
// and the one-by-one path agree on every utterance. With random weights the answers depend on
// every audio row of every utterance.
TEST(VoxtralRunBatch, EqualsSingleRunsUtteranceByUtterance) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        sornak_run_params params;
        const char * too_long;  // the notice for utterance 2
        bool truncated;
    };
    // The needed length is audio tokens plus prompt plus the 448 reserve: 30 + 5 + 448 = 483 for
    // plain transcription. A language adds four prompt tokens ("lang", ":", "f", "r"), giving 30 +
    // 9 + 448 = 487. The repetition cycle holds no end token, so its answer cannot end normally.
    const Case cases[] = {
        {"transcription",
         {kTranscribe, id("Ġhello"), kEos},
         params_for(SORNAK_TASK_TRANSCRIBE),
         "30 audio tokens + 5 prompt exceed the 480-token context (need 483",
         false},
        {"a given language",
         {kTranscribe, id("Ġworld"), kEos},
         params_for(SORNAK_TASK_TRANSCRIBE, "fr"),
         "30 audio tokens + 9 prompt exceed the 480-token context (need 487",
         false},
        {"translation",
         {kInstEnd, id("Ġhello"), id("Ġworld"), kEos},
         params_for(SORNAK_TASK_TRANSLATE, nullptr, "de"),
         "30 audio tokens + 9 prompt exceed the 480-token context (need 487",
         false},
        {"repetition", {kTranscribe, 'x', 'y'}, params_for(SORNAK_TASK_TRANSCRIBE), nullptr, true},
        {"random weights", {}, params_for(SORNAK_TASK_TRANSCRIBE), nullptr, true},
    };
    // The 2 s utterance fits even with the longest prompt here: 20 + 9 + 448 = 477 of 480. It and
    // its neighbours must come through although the 3 s one between them is refused.
    const Batch batch({16000, 0, 48000, 32000, 100});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(c.cycle, 480);
        ASSERT_TRUE(l.session);
        // Without flash attention in the decoder the batch would run one by one, and the check on
        // the batched cache below could not hold.
        ASSERT_TRUE(l.s().flash_decoder);
        const std::vector<Serial> serial = serial_runs(l, batch, &c.params);
        EXPECT_EQ(serial[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(serial[2].status, SORNAK_STATUS_INPUT_TOO_LONG);
        // The single runs may have set this flag on the same session. Clearing it makes the later
        // check see only what the batch did.
        l.s().truncated = 0;
        test::LogCapture log;
        ASSERT_EQ(run_batch_hook(l, batch, &c.params), SORNAK_STATUS_OK);
        // All five count as sequences, the missing and the too long utterance included.
        EXPECT_EQ(l.s().kv_batched.n_seq, 5);  // the batched path ran
        expect_equal(l.s().batch_results, serial);
        // With random weights it is not known beforehand how an answer ends, so this case stops at
        // the comparison with the single runs.
        if (c.cycle.empty()) continue;
        EXPECT_EQ(l.s().truncated, c.truncated ? 1 : 0);
        if (c.too_long) {
            EXPECT_TRUE(log.contains(std::string("voxtral run_batch: utterance 2 input too long — ") + c.too_long +
                                     " incl. generation reserve). Shorten the audio"));
        }
        // End times follow the real samples, not the padded window: 32000 samples at 16 kHz are
        // 2000 ms, and 100 samples are 6.25 ms, cut to 6, although they fill a window of 1000 ms.
        EXPECT_EQ(l.s().batch_results[3].segments.at(0).t1_ms, 2000);
        EXPECT_EQ(l.s().batch_results[4].segments.at(0).t1_ms, 6);
    }
}

// What the batched graphs cannot take goes one utterance at a time: the results are the single
// runs', and no batched cache is made.
TEST(VoxtralRunBatch, EachSerialFallbackGivesTheSingleRunsResults) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        sornak_run_params params;
        std::vector<int> lengths;
        // Changes the session after loading and before either path runs. An empty function means
        // no change.
        std::function<void(VoxtralSession &)> setup;
        const char * env;  // SORNAK_PREFILL_CHUNK
        const char * logged;
    };
    const Case cases[] = {
        {"one utterance",
         {kTranscribe, id("Ġhello"), kEos},
         params_for(SORNAK_TASK_TRANSCRIBE),
         {16000},
         {},
         nullptr,
         nullptr},
        {"an instruction",
         {kInstEnd, id("Ġworld"), kEos},
         params_for(SORNAK_TASK_INSTRUCT, nullptr, nullptr, "hi"),
         {16000, 24000},
         {},
         nullptr,
         nullptr},
        {"no flash attention in the encoder",
         {kTranscribe, id("Ġhello"), kEos},
         params_for(SORNAK_TASK_TRANSCRIBE),
         {16000, 24000},
         [](VoxtralSession & s) { s.flash_encoder = false; },
         nullptr,
         nullptr},
        {"no flash attention in the decoder",
         {kTranscribe, id("Ġhello"), kEos},
         params_for(SORNAK_TASK_TRANSCRIBE),
         {16000, 24000},
         [](VoxtralSession & s) { s.flash_decoder = false; },
         nullptr,
         nullptr},
        // Two windows need 20 audio rows, more than a prefill chunk of 15.
        {"a prompt longer than one prefill chunk",
         {kTranscribe, id("Ġhello"), kEos},
         params_for(SORNAK_TASK_TRANSCRIBE),
         {16000, 24000},
         {},
         "15",
         "voxtral run_batch: utterance 1 needs >= 20 prompt tokens (> 15) — running the batch serially so prefill "
         "can chunk"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Lives to the end of the iteration, so the setting covers loading, the single runs and
        // the batch alike.
        const test::ScopedEnv chunk("SORNAK_PREFILL_CHUNK", c.env);
        const Loaded l = load(c.cycle);
        ASSERT_TRUE(l.session);
        if (c.setup) c.setup(l.s());
        const Batch batch(c.lengths);
        const std::vector<Serial> serial = serial_runs(l, batch, &c.params);
        // Success is required so that the comparison below covers real answers and end times, not
        // merely matching failures.
        for (const Serial & s : serial) EXPECT_EQ(s.status, SORNAK_STATUS_OK);
        test::LogCapture log;
        ASSERT_EQ(run_batch_hook(l, batch, &c.params), SORNAK_STATUS_OK);
        // The session is freshly loaded for each case, so a cache found here could not be left
        // over from an earlier batch.
        EXPECT_EQ(l.s().kv_batched.k, nullptr);
        expect_equal(l.s().batch_results, serial);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

// Windows of 110 frames where a second of audio gives 100: every single run refuses the features
// with status 4, and so does the batch for each utterance (not 1).
TEST(VoxtralRunBatch, FeaturesShortOfTheirWindowsKeepTheirStatus) {
    VoxtralFixture f;
    // Frames and source positions are set together, 55 being half of 110.
    f.window_frames = 110;
    f.max_source_positions = 55;
    const Loaded l = load({kTranscribe, id("Ġhello"), kEos}, 0, f);
    ASSERT_TRUE(l.session);
    // The missing utterance sits between two refused ones, so its invalid-argument status must
    // stay at index 1 and not spread to its neighbours.
    const Batch batch({16000, 0, 16000});
    const std::vector<Serial> serial = serial_runs(l, batch, nullptr);
    EXPECT_EQ(serial[0].status, SORNAK_STATUS_GGUF_LOAD_ERROR);
    test::LogCapture log;
    ASSERT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_OK);
    expect_equal(l.s().batch_results, serial);
    EXPECT_TRUE(log.contains("voxtral run_batch: utterance 2: mel frames 100 < 1*110"));
}

// Windows of more samples than the encoder reads take the batched path, with the single runs'
// results.
TEST(VoxtralRunBatch, WindowsOfMoreSamplesThanTheEncoderReadsGoBatched) {
    VoxtralFixture f;
    // One window now holds three seconds, so the lengths below give one window for 16000 samples,
    // two for 64000 and exactly one for 48000.
    f.window_samples = 48000;
    const Loaded l = load({kTranscribe, id("Ġhello"), kEos}, 0, f);
    ASSERT_TRUE(l.session);
    const Batch batch({16000, 64000, 48000});
    const std::vector<Serial> serial = serial_runs(l, batch, nullptr);
    for (const Serial & s : serial) EXPECT_EQ(s.status, SORNAK_STATUS_OK);
    ASSERT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_OK);
    // Shows that the batched path ran; a fallback to single runs would give equal results too.
    EXPECT_EQ(l.s().kv_batched.n_seq, 3);
    expect_equal(l.s().batch_results, serial);
}

// Runs several batches on one session. Repeating a batch of three must leave three results, not
// six, and a following batch of two must drop the third; the batched cache follows the batch size
// each time.
TEST(VoxtralRunBatch, ABatchReturnsExactlyItsOwnResults) {
    const Loaded l = load({kTranscribe, id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    const Batch three({16000, 24000, 16000}), two({16000, 8000});
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().kv_batched.n_seq, 3);
    ASSERT_EQ(run_batch_hook(l, two), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().kv_batched.n_seq, 2);
    for (const UtteranceResult & r : l.s().batch_results) EXPECT_EQ(r.text, "hello");
    // The one-by-one path too.
    l.s().flash_decoder = false;
    // Grows the list from two results back to three, now one utterance at a time.
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 3u);
}

// None of the three can be decoded in 480 positions: the first has no samples, and the others need
// 30 + 5 + 448 = 483 and 40 + 5 + 448 = 493. The call itself still returns OK, and the reasons are
// found only in the results.
TEST(VoxtralRunBatch, WithoutUsableUtterancesEachResultHoldsItsStatus) {
    const Loaded l = load({kTranscribe, id("Ġhello"), kEos}, 480);
    ASSERT_TRUE(l.session);
    const Batch batch({0, 48000, 64000});
    ASSERT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_OK);
    const auto & r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(r[2].status, SORNAK_STATUS_INPUT_TOO_LONG);
    for (const UtteranceResult & x : r) EXPECT_EQ(x.has_result, 0);
}

// Each call spoils one argument and keeps the others usable: the session, the samples, the
// lengths, then the count. Null params are not the cause, since other tests pass them and succeed.
TEST(VoxtralRunBatch, RefusesMissingArguments) {
    const Loaded l = load({kTranscribe, kEos});
    ASSERT_TRUE(l.session);
    const Batch batch({16000});
    EXPECT_EQ(voxtral::arch_ops.run_batch(nullptr, batch.pcm.data(), batch.n.data(), 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(voxtral::arch_ops.run_batch(l.session.get(), nullptr, batch.n.data(), 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(voxtral::arch_ops.run_batch(l.session.get(), batch.pcm.data(), nullptr, 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(voxtral::arch_ops.run_batch(l.session.get(), batch.pcm.data(), batch.n.data(), 0, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
}

// Audio in whole windows: exactly one window's samples make one window, one sample more two.
TEST(VoxtralRunBatch, AudioIsCutIntoWholeWindows) {
    struct Case {
        int64_t n;
        int64_t windows;
    };
    const Case cases[] = {{1, 1}, {16000, 1}, {16001, 2}, {48000, 3}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n);
        // The count rounds up: 16000 / 16000 is 1, while 16001 samples spill into a second window.
        EXPECT_EQ(window_count(c.n, 16000), c.windows);
        std::vector<float> pcm(static_cast<size_t>(c.n), 0.5f);
        const std::vector<float> padded = padded_windows(pcm.data(), c.n, 16000);
        ASSERT_EQ(padded.size(), static_cast<size_t>(c.windows * 16000));
        // Exactly n samples hold the input's value, so none is lost or repeated and the fill must
        // be some other value.
        EXPECT_EQ(std::count(padded.begin(), padded.end(), 0.5f), c.n);
        // Padding goes behind the audio. For n = 1, padding in front would put fill at index 0 and
        // fail here.
        EXPECT_EQ(padded[static_cast<size_t>(c.n - 1)], 0.5f);
    }
}

}  // namespace
}  // namespace sornak::voxtral
