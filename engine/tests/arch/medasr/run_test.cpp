// medasr runs: designed weights whose transcript is known, through the public run call; the
// long-audio warning, audio too short for one encoder frame, the thread count a single run
// computes with, the abort check; and, through the descriptor, batches that equal single runs,
// batches that fall back to single runs, an allocation failure and an abort.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/medasr/model.h"
#include "backend/teardown.h"
#include "graph/graph_fixture.h"
#include "model/arch_descriptors.h"
#include "support/cpu_session.h"
#include "support/handles.h"
#include "support/log_capture.h"
#include "support/medasr_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::medasr {
namespace {

using test::MedAsrFixture;

// Samples per second, used to turn the seconds in these tests into sample counts. The two ids are
// where the fixture's first two words land, and they must agree with the order of `words` below,
// as the head's rows are addressed by id.
constexpr int kRate = 16000;
constexpr int32_t kHello = 4, kWorld = 5;

// Loud frames score "▁hello", silent ones "▁world": the subsampling passes the mean log-mel
// energy above (channel 0) or below (channel 1) the silence level on to two model dimensions,
// every layer's modules add nothing (zero output projections), and the head reads those two
// dimensions.
MedAsrFixture loud_and_quiet() {
    MedAsrFixture f;
    // The three escaped bytes are the UTF-8 form of ▁, the mark of a word start. A hex escape
    // takes in any hex digits that follow it, so this spelling works because "h" and "w" are not
    // hex digits; a word starting with "a" to "f" would need the literal split.
    f.words = {"\xE2\x96\x81hello", "\xE2\x96\x81world"};
    const int64_t D = f.hidden, M = f.n_mels, K = f.sub_kernel, C = f.sub_channels, F = f.intermediate,
                  V = f.vocab_size;
    // The level sits 2 above the log of the clamp floor. If all bands of a silent frame lie at
    // that floor, their mean is 2 below the level, and dense_0 gives -2 in channel 0 and 2 in
    // channel 1.
    const float silence = std::log(f.log_clamp_min) + 2.0f;
    // dense0 holds one row of M weights per output. Row 0 takes the mean over the bands and row 1
    // its negative, so with the biases below the two channels are mean - silence and silence -
    // mean, always of opposite sign.
    std::vector<float> dense0(static_cast<size_t>(M * D), 0.0f), bias0(static_cast<size_t>(D), 0.0f);
    for (int64_t i = 0; i < M; ++i) {
        dense0[static_cast<size_t>(0 * M + i)] = 1.0f / static_cast<float>(M);
        dense0[static_cast<size_t>(1 * M + i)] = -1.0f / static_cast<float>(M);
    }
    bias0[0] = -silence;
    bias0[1] = silence;
    // The weight lies at out * in * k + in * k + tap, so for k = 3 channel 1 sets index 3 * in +
    // 3. With the one at tap 0, output frame j of a stride-2 convolution copies input frame 2j,
    // and two of them in a row make it mel frame 4j.
    const auto pass_two = [](int64_t k, int64_t in, int64_t out) {  // [k, in, out]: channels 0 and 1, tap 0
        std::vector<float> w(static_cast<size_t>(k * in * out), 0.0f);
        for (int64_t c = 0; c < 2; ++c) w[static_cast<size_t>(c * in * k + c * k)] = 1.0f;
        return w;
    };
    const std::string s = "enc.subsampling.";
    f.designed[s + "dense_0.weight"] = dense0;
    f.designed[s + "dense_0.bias"] = bias0;
    f.designed[s + "conv_0.weight"] = pass_two(K, D, D);
    f.designed[s + "conv_0.bias"] = std::vector<float>(static_cast<size_t>(D), 0.0f);
    f.designed[s + "conv_1.weight"] = pass_two(K, D, C);
    f.designed[s + "conv_1.bias"] = std::vector<float>(static_cast<size_t>(C), 0.0f);
    // With k = 1 the same helper fills a plain matrix of C inputs and D outputs, which brings the
    // two channels back to the model width.
    f.designed[s + "dense_1.weight"] = pass_two(1, C, D);
    f.designed[s + "dense_1.bias"] = std::vector<float>(static_cast<size_t>(D), 0.0f);
    for (int l = 0; l < f.n_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        f.designed[p + "ff1_down.weight"] = std::vector<float>(static_cast<size_t>(F * D), 0.0f);
        f.designed[p + "ff2_down.weight"] = std::vector<float>(static_cast<size_t>(F * D), 0.0f);
        f.designed[p + "attn_o.weight"] = std::vector<float>(static_cast<size_t>(D * D), 0.0f);
        f.designed[p + "conv_pointwise2.weight"] = std::vector<float>(static_cast<size_t>(D * D), 0.0f);
    }
    // One row of D weights per vocabulary entry. The bias of -10 keeps the unused entries out of
    // the running, while the blank's constant 0.5 loses to a word as soon as that word's dimension
    // exceeds 0.5.
    std::vector<float> head(static_cast<size_t>(D * V), 0.0f), head_bias(static_cast<size_t>(V), -10.0f);
    head[static_cast<size_t>(kHello * D + 0)] = 1.0f;
    head[static_cast<size_t>(kWorld * D + 1)] = 1.0f;
    head_bias[0] = 0.5f;  // the blank, below either word
    head_bias[kHello] = head_bias[kWorld] = 0.0f;
    f.designed["ctc.proj.weight"] = head;
    f.designed["ctc.proj.bias"] = head_bias;
    return f;
}

// `tone` seconds of a tone, `quiet` of silence, `tone` of the tone again.
std::vector<float> tone_silence_tone(double tone, double quiet) {
    // For 0.5 and 0.5 this gives a = b = 8000 and 24,000 samples in all. The second tone is a copy
    // of the first, phase included, so both stretches carry the same samples. At 0.2 radians a
    // sample the tone is near 509 Hz.
    const int a = static_cast<int>(tone * kRate), b = static_cast<int>(quiet * kRate);
    std::vector<float> pcm(static_cast<size_t>(2 * a + b), 0.0f);
    for (int i = 0; i < a; ++i) {
        pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.2f * static_cast<float>(i));
        pcm[static_cast<size_t>(a + b + i)] = pcm[static_cast<size_t>(i)];
    }
    return pcm;
}

std::vector<float> noise(int n, uint64_t seed) { return test::random_values(static_cast<size_t>(n), seed, 0.3f); }

// A tone whose pitch and loudness change every 0.1 s, so that the frames differ.
std::vector<float> varied(int n, uint64_t seed) {
    // Two random values per 1600-sample segment, the first for pitch and the second for loudness.
    // The + 1 covers a last segment that is not full: 9000 samples need 6 segments, and 9000 /
    // 1600 is 5.
    const std::vector<float> r = test::random_values(static_cast<size_t>(2 * (n / 1600 + 1)), seed, 1.0f);
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const size_t segment = static_cast<size_t>(i / 1600);
        // The absolute values keep the pitch at 0.05 radians a sample or more and the loudness
        // from going negative. The phase is not carried over a segment's edge, so the wave may
        // jump there.
        const float pitch = 0.05f + 0.6f * std::fabs(r[2 * segment]), loudness = 0.4f * std::fabs(r[2 * segment + 1]);
        pcm[static_cast<size_t>(i)] = loudness * std::sin(pitch * static_cast<float>(i));
    }
    return pcm;
}

// Holds the session for as long as the test uses it. `s()` dereferences the result of the cast, so
// a test must first assert that `session()` is not null.
struct Opened {
    test::CpuSession cpu;
    sornak_session * session() const { return cpu.session.get(); }
    MedAsrSession & s() const { return *dynamic_cast<MedAsrSession *>(cpu.session.get()); }
};

// A CPU session of two threads on the fixture's file.
Opened open(const MedAsrFixture & f) {
    return {test::open_cpu_session([&](const std::string & path) { f.write(path); })};
}

struct Token {
    int32_t id;
    int64_t t0, t1;
    std::string text;
    bool operator==(const Token &) const = default;
};

// The parts of a run that the public call and a batch both report, in one form. The defaulted
// comparison covers all five fields, token times and texts included, so one EXPECT_EQ checks a
// batch entry against a single run.
struct Result {
    sornak_status status = SORNAK_STATUS_OK;
    std::string text, raw_text;
    std::vector<Token> tokens;
    int timestamp_kind = 0;
    bool operator==(const Result &) const = default;
};

// Reads the results back whatever the status is, so refused and aborted runs can be inspected too.
// The texts are copied into strings, which lets a test keep a result while it runs the same
// session again.
Result run_public(sornak_session * s, const std::vector<float> & pcm, const sornak_run_params * params = nullptr) {
    Result r;
    r.status = sornak_run(s, pcm.data(), static_cast<int>(pcm.size()), params);
    r.text = sornak_full_text(s);
    r.raw_text = sornak_raw_text(s);
    r.timestamp_kind = sornak_returned_timestamp_kind(s);
    for (int i = 0; i < sornak_n_tokens(s); ++i) {
        sornak_token t;
        sornak_token_init(&t);
        EXPECT_EQ(sornak_get_token(s, i, &t), SORNAK_STATUS_OK);
        r.tokens.push_back({t.id, t.t0_ms, t.t1_ms, t.text});
    }
    return r;
}

// Leaves out `has_result`, which the public call has no counterpart for here; the batch test
// checks it by itself.
Result from_batch(const UtteranceResult & u) {
    Result r;
    r.status = static_cast<sornak_status>(u.status);
    r.text = u.text;
    r.raw_text = u.raw_text;
    r.timestamp_kind = u.timestamp_kind;
    for (const TokenEntry & t : u.tokens) r.tokens.push_back({t.id, t.t0_ms, t.t1_ms, t.text});
    return r;
}

sornak_status run_batch_of(sornak_session * s, const std::vector<std::vector<float>> & utterances) {
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (const auto & u : utterances) {
        // An empty utterance goes in as a null pointer with a count of 0. The other pointers refer
        // to the caller's vectors, which must stay alive until the batch returns.
        pcm.push_back(u.empty() ? nullptr : u.data());
        counts.push_back(static_cast<int>(u.size()));
    }
    // This calls the descriptor directly, past the public run call, so the helper does the steps
    // around it: it drops the entries of an earlier batch and ends the run afterwards. The batch
    // results and the logits are still read by the tests after finish_run.
    s->batch_results.clear();
    const sornak_status st =
        arch_ops.run_batch(s, pcm.data(), counts.data(), static_cast<int>(utterances.size()), nullptr);
    s->finish_run();
    return st;
}

TEST(MedAsrRun, DesignedWeightsGiveTheKnownTranscript) {
    const Opened o = open(loud_and_quiet());
    ASSERT_NE(o.session(), nullptr);
    // 0.5 s tone, 0.5 s silence, 0.5 s tone: encoder frame j reads mel frame 4j, which is silent
    // from j = 13 (samples 8,320 on) to j = 24.
    sornak_run_params params;
    sornak_run_params_init(&params);
    params.timestamps = SORNAK_TIMESTAMPS_WORD;  // token times are the finest: every request is taken
    const Result r = run_public(o.session(), tone_silence_tone(0.5, 0.5), &params);
    ASSERT_EQ(r.status, SORNAK_STATUS_OK);
    EXPECT_EQ(r.text, "hello world hello");
    EXPECT_EQ(r.raw_text, " hello world hello");
    EXPECT_EQ(r.timestamp_kind, SORNAK_TIMESTAMPS_TOKEN);
    // A token's time is that of the first frame of its run, at 40 ms a frame: "world" starts at
    // frame 13, 13 * 40 = 520, and the second "hello" at frame 25, 25 * 40 = 1000. The end is one
    // frame later, although the first "hello" wins frames 0 to 12.
    const std::vector<Token> expected = {{kHello, 0, 40, "\xE2\x96\x81hello"},
                                         {kWorld, 520, 560, "\xE2\x96\x81world"},
                                         {kHello, 1000, 1040, "\xE2\x96\x81hello"}};
    EXPECT_EQ(r.tokens, expected);
    EXPECT_EQ(sornak_n_words(o.session()), 0);
    EXPECT_EQ(sornak_n_segments(o.session()), 0);
    sornak_timings timings;
    sornak_timings_init(&timings);
    ASSERT_EQ(sornak_get_timings(o.session(), &timings), SORNAK_STATUS_OK);
    EXPECT_GT(timings.encode_ms, 0.0f);
    // The core ends every run: the logits handle of the freed context is gone.
    EXPECT_EQ(o.s().last_logits, nullptr);
    EXPECT_EQ(o.s().run_ctx, nullptr);
}

TEST(MedAsrRun, AudioBeyondTheRotaryRangeWarnsAndRuns) {
    MedAsrFixture f = loud_and_quiet();
    // The 24,000 samples give 148 mel frames, which the two convolutions bring to 73 and then 36
    // encoder frames, well over 10. The seconds in the message follow from the frames, 36 * 40 ms
    // = 1.44 s, not from the 1.5 s of audio.
    f.max_pos_emb = 10;
    const Opened o = open(f);
    ASSERT_NE(o.session(), nullptr);
    test::LogCapture log;
    const Result r = run_public(o.session(), tone_silence_tone(0.5, 0.5));
    EXPECT_EQ(r.status, SORNAK_STATUS_OK);
    EXPECT_EQ(r.text, "hello world hello");
    EXPECT_TRUE(log.contains(
        "2 medasr run: audio is 1.4 s (36 encoder frames), beyond the 10-frame RoPE range this model was trained on; "
        "transcription may be degraded past this point. See sornak_capabilities.max_audio_ms."));
}

TEST(MedAsrRun, RefusesAudioTooShortForOneEncoderFrame) {
    const Opened o = open(MedAsrFixture{});
    ASSERT_NE(o.session(), nullptr);
    // 399 samples do not fill one window. 1200 give (1200 - 400) / 160 + 1 = 6 mel frames, which
    // shrink to 2 and then to none; 1360 give 7, which shrink to 3 and then 1. A null message
    // means that no log line is looked for.
    struct Case {
        int samples;
        sornak_status status;
        const char * message;
    };
    // 400-sample windows every 160 samples; three kernel-3 stride-2 taps twice need 7 frames.
    for (const Case c : {Case{399, SORNAK_STATUS_INVALID_ARGUMENT, "medasr run: mel front end failed on 399 samples"},
                         Case{1200, SORNAK_STATUS_INPUT_TOO_SHORT,
                              "3 medasr run: 1200 samples give 6 mel frames, too few for one encoder frame"},
                         Case{1360, SORNAK_STATUS_OK, nullptr}}) {
        SCOPED_TRACE(c.samples);
        test::LogCapture log;
        const Result r = run_public(o.session(), noise(c.samples, 3));
        EXPECT_EQ(r.status, c.status);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message));
        }
        if (c.status == SORNAK_STATUS_OK) {
            EXPECT_EQ(r.timestamp_kind, SORNAK_TIMESTAMPS_TOKEN);
        }
    }
}

// Records how many threads a CPU computation shares one operation out to.
void count_threads(ggml_tensor *, const ggml_tensor *, int, int nth, void * user_data) {
    auto * seen = static_cast<std::atomic<int> *>(user_data);
    // Keeps the largest `nth` seen by threads that call this at the same time. A failed exchange
    // reloads `prev`, so the loop ends once this thread's value is stored or another thread has
    // stored one at least as large.
    int prev = seen->load();
    while (nth > prev && !seen->compare_exchange_weak(prev, nth)) {
    }
}

// Measures the thread count instead of reading a setting: one custom operation asks for as many
// tasks as ggml will give, and the callback notes how many it was shared out to. The contents of
// `x` do not matter, as the callback never reads them.
int cpu_threads_of(ggml_backend_t backend) {
    const ggml_context_ptr ctx(ggml_init({ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor * x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64);
    std::atomic<int> seen{0};
    ggml_tensor * y = ggml_map_custom1(ctx.get(), x, count_threads, GGML_N_TASKS_MAX, &seen);
    ggml_cgraph * graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);
    // The context was made without data memory, so the tensors get theirs here. This has to follow
    // the creation of both tensors, since only those already in the context are allocated, and the
    // buffer must outlive the computation.
    const ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    return seen.load();
}

TEST(MedAsrRun, SingleRunComputesWithTheSessionsThreadCount) {
    const Opened o = open(MedAsrFixture{});
    ASSERT_NE(o.session(), nullptr);
    // Set after opening and different from the two threads the session was opened with, so a 3
    // measured below can come only from a run that passed this value on to the backend.
    o.s().n_threads = 3;
    // The fixture's graphs are too small for more than one thread each, so the budget shows only
    // with every graph on the whole of it.
    const test::ScopedEnv whole_budget("SORNAK_GRAPH_THREADS_OFF", "1");
    ASSERT_EQ(run_public(o.session(), noise(4000, 5)).status, SORNAK_STATUS_OK);
    std::vector<ggml_backend_t> & backends = o.s().compute_backends.list();
    ASSERT_FALSE(backends.empty());
    EXPECT_EQ(cpu_threads_of(backends.back()), 3);
}

TEST(MedAsrRun, AbortBeforeTheFrontEnd) {
    const Opened o = open(MedAsrFixture{});
    ASSERT_NE(o.session(), nullptr);
    // Installed after the session is open, so that it is the run that meets it. It asks for an
    // abort at the first check, and the session must then record the abort and hold no tokens.
    o.s().abort_callback = [](void *) { return 1; };
    const Result r = run_public(o.session(), noise(4000, 5));
    EXPECT_EQ(r.status, SORNAK_STATUS_ABORTED);
    EXPECT_EQ(o.s().aborted, 1);
    EXPECT_EQ(sornak_n_tokens(o.session()), 0);
}

// Random weights: every token depends on the encoder's output, so padding that leaked into an
// utterance's frames would show as a different token.
TEST(MedAsrBatch, EqualsSingleRuns) {
    MedAsrFixture f;
    f.seed = 7;
    f.vocab_size = 24;
    // Words win most frames; the blank some.
    std::vector<float> bias = test::random_values(24, 3, 0.5f);
    // A bias of -5 against values scaled by 0.5 makes these three ids unlikely to win a frame.
    for (const int id : {1, 2, 3}) bias[static_cast<size_t>(id)] = -5.0f;
    f.designed["ctc.proj.bias"] = bias;
    f.designed["ctc.proj.weight"] = test::random_values(static_cast<size_t>(24 * f.hidden), 4, 1.5f);
    // Bands of 16 neighbouring bins each, so that the pitch decides the loud band.
    const int bins = f.n_fft / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(bins * f.n_mels), 0.0f);
    // Each bin feeds one band with weight 1: bin 40 goes to band 40 / 16 = 2. The minimum sends
    // the bins above the last full band into that last band, so none is dropped and no index
    // leaves the row.
    for (int k = 0; k < bins; ++k) bank[static_cast<size_t>(k * f.n_mels + std::min(k / 16, f.n_mels - 1))] = 1.0f;
    f.designed["frontend.mel_filterbank"] = bank;
    const Opened o = open(f);
    ASSERT_NE(o.session(), nullptr);
    struct Case {
        const char * what;
        std::vector<int> lengths;
    };
    for (const Case & c :
         {Case{"unequal lengths, padded", {24000, 9000, 16000}}, Case{"equal lengths, unpadded", {12000, 12000}}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<float>> utterances, single_logits;
        std::vector<Result> single;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            utterances.push_back(varied(c.lengths[i], 20 + i));
            single.push_back(run_public(o.session(), utterances.back()));
            ASSERT_EQ(single.back().status, SORNAK_STATUS_OK);
            // Guards the comparison below from passing on empty transcripts.
            EXPECT_GT(single.back().tokens.size(), 2u);
            // Copied now, because the session's logits are overwritten by the next run and by the
            // batch.
            single_logits.push_back(o.s().logits);
        }
        ASSERT_EQ(run_batch_of(o.session(), utterances), SORNAK_STATUS_OK);
        const std::vector<UtteranceResult> & batch = o.session()->batch_results;
        ASSERT_EQ(batch.size(), c.lengths.size());
        // The batch's logits: each utterance's slot as long as the longest one's.
        const std::vector<float> & all = o.s().logits;
        // For lengths 24000, 9000 and 16000 the longest has 36 encoder frames, so at 24 scores a
        // frame a slot is 864 values. The second utterance has 12 frames: its 288 values from
        // index 864 on are compared, and the rest of its slot is padding.
        const size_t stride = all.size() / batch.size();
        for (size_t i = 0; i < batch.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(from_batch(batch[i]), single[i]);
            EXPECT_EQ(batch[i].has_result, 1);
            const auto begin = all.begin() + static_cast<std::ptrdiff_t>(i * stride);
            // The logits are compared as well as the tokens, because a small leak of padding could
            // leave every arg-max unchanged.
            test::expect_close({begin, begin + static_cast<std::ptrdiff_t>(single_logits[i].size())}, single_logits[i],
                               2e-5f, 2e-5f, "logits");
        }
    }
}

TEST(MedAsrBatch, FallsBackToSingleRunsWhenAnUtteranceHasNoFeatures) {
    const Opened o = open(loud_and_quiet());
    ASSERT_NE(o.session(), nullptr);
    const std::vector<float> speech = tone_silence_tone(0.5, 0.5);
    struct Case {
        const char * what;
        std::vector<float> odd;
        sornak_status odd_status;
    };
    for (const Case & c : {Case{"an empty utterance", {}, SORNAK_STATUS_INVALID_ARGUMENT},
                           Case{"too short for one encoder frame", noise(1200, 9), SORNAK_STATUS_INPUT_TOO_SHORT}}) {
        SCOPED_TRACE(c.what);
        // The call as a whole succeeds although the middle utterance is refused; the refusal is
        // found in that utterance's own status. The speech on both sides shows that entries keep
        // their input order and that a refusal does not stop the ones after it.
        ASSERT_EQ(run_batch_of(o.session(), {speech, c.odd, speech}), SORNAK_STATUS_OK);
        const std::vector<UtteranceResult> & batch = o.session()->batch_results;
        ASSERT_EQ(batch.size(), 3u);
        EXPECT_EQ(batch[1].status, c.odd_status);
        EXPECT_TRUE(batch[1].tokens.empty());
        for (const size_t i : {size_t{0}, size_t{2}}) {
            EXPECT_EQ(batch[i].status, SORNAK_STATUS_OK);
            EXPECT_EQ(batch[i].text, "hello world hello");
            EXPECT_EQ(batch[i].tokens.size(), 3u);
        }
    }
}

TEST(MedAsrBatch, AnAllocationFailureAppendsNothing) {
    const Opened o = open(MedAsrFixture{});
    ASSERT_NE(o.session(), nullptr);
    test::LogCapture log;
    // Both utterances are long enough for encoder frames, so the batch gets as far as its graph.
    // The hook is set back to -1 before anything is checked, so that later tests allocate as
    // usual.
    fail_graph_allocations_after(0);
    const sornak_status st = run_batch_of(o.session(), {noise(8000, 1), noise(6000, 2)});
    fail_graph_allocations_after(-1);
    EXPECT_EQ(st, SORNAK_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(o.session()->batch_results.empty());
    EXPECT_TRUE(log.contains("3 medasr run: encoder graph allocation failed — out of memory."));
}

TEST(MedAsrBatch, AbortStopsBeforeTheFirstDecode) {
    const Opened o = open(MedAsrFixture{});
    ASSERT_NE(o.session(), nullptr);
    o.s().abort_callback = [](void *) { return 1; };
    // The abort is the status of the whole batch, and no entry is appended for either utterance,
    // unlike a refused utterance, which gets an entry with its own status.
    EXPECT_EQ(run_batch_of(o.session(), {noise(8000, 1), noise(6000, 2)}), SORNAK_STATUS_ABORTED);
    EXPECT_TRUE(o.session()->batch_results.empty());
    EXPECT_EQ(o.s().aborted, 1);
}

}  // namespace
}  // namespace sornak::medasr
