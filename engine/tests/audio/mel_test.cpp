// The log-mel front end against a numpy reference of the whole pipeline, its frame rules and
// failures, and the invariance of its output to the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "audio/mel.h"
#include "audio/test_signal.h"
#include "backend/threads.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

// Feeds synthetic audio to MelFrontend and compares its features, windows and filter banks with a
// Python reference of the same pipeline. A test edits a default MelConfig, builds a front end from
// it and calls compute, while py_kwargs hands the same settings to the reference. Features are
// stored band by band, so band m at frame t is data[m * n_frames + t]. The remaining tests pin
// down frame counts, which frames are zeroed, what a failed call leaves untouched, equal output
// for different thread counts, and the configurations the constructor rejects.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/frontend_ref.py";

std::string py_kwargs(const MelConfig & c) {
    char text[600];
    // Nine significant digits are enough to carry a float through text and back unchanged, so
    // Python sees the very value the front end uses. The names go between single quotes as they
    // are and must not contain one. snprintf stops at the buffer's 600 bytes, so added settings
    // must still fit.
    snprintf(text, sizeof text,
             "sample_rate=%d, n_mels=%d, n_fft=%d, win_length=%d, hop_length=%d, pre_emphasis=%.9g, f_min=%.9g, "
             "f_max=%.9g, pad_mode='%s', window_kind='%s', normalize='%s', global_max=%.9g, log_floor=%.9g, "
             "top_db=%.9g, ceil_frames=%s",
             c.sample_rate, c.n_mels, c.n_fft, c.win_length, c.hop_length, c.pre_emphasis, c.f_min, c.f_max,
             c.pad_mode.c_str(), c.window.c_str(), c.normalize.c_str(), c.global_log_mel_max, c.log_floor, c.top_db,
             c.ceil_frame_count ? "True" : "False");
    return text;
}

// The outputs of one call. rc is 0 on success and 1 when the front end refuses the input; the
// initial -1 is neither, so it cannot pass for a result.
struct Features {
    int rc = -1, n_mels = 0, n_frames = 0;
    std::vector<float> data;
};

// A keep of 0 asks for no particular number of frames; a positive value asks for that many.
Features compute(const MelFrontend & fe, const std::vector<float> & x, int threads = 0, int keep = 0) {
    Features f;
    f.rc = fe.compute(x.data(), x.size(), f.data, f.n_mels, f.n_frames, threads, keep);
    return f;
}

// Starts from the defaults, so a case names just the settings in which it differs.
MelConfig with(const std::function<void(MelConfig &)> & edit) {
    MelConfig c;
    edit(c);
    return c;
}

struct PipelineCase {
    std::string name;
    MelConfig config;
    int keep;
    float atol;
};

// The sizes the architectures use: n_fft 512 and 400, 80 and 128 mels, hop 160, each padding,
// window and normalisation, and tables supplied by a model file.
TEST(MelFrontendTest, MatchesTheNumpyPipeline) {
    // Shorter than the default 400-sample window and not symmetric: it starts at 0.5, peaks near 1
    // around i = 157 and ends near 0.58. A reversed or misplaced window would therefore change the
    // features.
    std::vector<float> file_window(300);
    for (size_t i = 0; i < file_window.size(); ++i) file_window[i] = 0.5f + 0.5f * std::sin(0.01f * float(i));
    const std::vector<PipelineCase> cases = {
        {"512/128 constant per_feature", with([](MelConfig & c) { c.pad_mode = "constant"; }), 0, 3e-4f},
        {"512/80 reflect per_feature", with([](MelConfig & c) { c.n_mels = 80; }), 0, 3e-4f},
        {"400/80 periodic per_utterance", with([](MelConfig & c) {
             c.n_fft = 400, c.n_mels = 80, c.window = "hann_periodic", c.normalize = "per_utterance";
             c.pre_emphasis = 0.0f;
         }),
         0, 1e-4f},
        {"400/128 global keep", with([](MelConfig & c) {
             c.n_fft = 400, c.window = "hann_periodic", c.normalize = "global", c.pre_emphasis = 0.0f;
         }),
         120, 1e-4f},
        {"512/80 none-pad hamming sentence_mean", with([](MelConfig & c) {
             c.n_mels = 80, c.pad_mode = "none", c.window = "hamming_periodic", c.normalize = "sentence_mean";
             c.top_db = 50.0f;
         }),
         0, 2e-3f},
        {"400 symmetric constant none floor ceil", with([](MelConfig & c) {
             c.n_fft = 400, c.n_mels = 80, c.pad_mode = "constant", c.normalize = "none", c.log_floor = 1e-5f;
             c.ceil_frame_count = true, c.f_min = 50.0f, c.f_max = 7600.0f;
         }),
         0, 1e-4f},
        {"512/80 file window", with([&](MelConfig & c) { c.n_mels = 80, c.window_values = file_window; }), 0, 3e-4f},
    };
    // 21923 is 137 hops of 160 plus 3 samples, so the signal ends in a partial hop. Plain counting
    // with centred frames (137 + 1) and rounding up both give 138 frames.
    const auto x = test_signal(21923, 5);
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.name);
        MelFrontend fe(tc.config);
        // The case with keep = 120 asks for fewer than the 138 frames this signal yields, so it
        // also covers cutting the output short.
        const Features f = compute(fe, x, 0, tc.keep);
        ASSERT_EQ(f.rc, 0);
        std::map<std::string, Array> inputs = {{"x", {{int64_t(x.size())}, x}}};
        // The parenthesis stays open so that the window argument can still be appended; it is
        // closed where the call is run.
        std::string call = "ref.log_mel(inputs['x'], " + py_kwargs(tc.config) + ", keep=" + std::to_string(tc.keep);
        if (!tc.config.window_values.empty()) {
            inputs["w"] = {{int64_t(tc.config.window_values.size())}, tc.config.window_values};
            call += ", window_values=inputs['w']";
        }
        const auto ref = run_numpy("outputs['f'] = " + call + ")", inputs, kRef).at("f");
        EXPECT_EQ(f.n_mels, ref.shape[0]);
        EXPECT_EQ(f.n_frames, ref.shape[1]);
        expect_close(f.data, ref.data, tc.atol, 1e-4f, tc.name);
    }
}

TEST(MelFrontendTest, FileFilterBankIsUsedAsGivenAndMatchesTheReference) {
    MelConfig c;
    c.n_mels = 80;
    // A real frame of n_fft samples has n_fft / 2 + 1 distinct bins, 257 for 512. The bank is a
    // dense array with one row of that many weights per mel band.
    const int n_bins = c.n_fft / 2 + 1;
    c.mel_filterbank.assign(size_t(c.n_mels) * n_bins, 0.0f);
    for (int m = 0; m < c.n_mels; ++m) {  // a band of 3 … 10 bins, all of row 7 zero
        // Band m starts at bin 3m and is 3 + m % 8 bins wide: band 5 covers bins 15 … 22. Starts
        // are only 3 apart, so wider bands overlap their neighbours. The weights run from 0.01 to
        // 0.07 with k % 7, which gives bin 15 a weight of 0.02.
        for (int k = 3 * m; k < 3 * m + 3 + m % 8 && k < n_bins; ++k)
            c.mel_filterbank[size_t(m) * n_bins + k] = 0.01f * (k % 7 + 1);
    }
    std::fill_n(c.mel_filterbank.begin() + 7 * n_bins, n_bins, 0.0f);
    // Without normalisation the output is the plain logarithm, so the value of the empty band can
    // be compared exactly.
    c.normalize = "none";
    c.pad_mode = "none";
    MelFrontend fe(c);
    EXPECT_EQ(fe.filterbank(), c.mel_filterbank);

    const auto x = test_signal(8000, 2);
    const Features f = compute(fe, x);
    ASSERT_EQ(f.rc, 0);
    // An all-zero row gives the logarithm's guard.
    for (int t = 0; t < f.n_frames; ++t) ASSERT_EQ(f.data[size_t(7) * f.n_frames + t], std::log(0x1p-24f));
    const auto ref = run_numpy("outputs['f'] = ref.log_mel(inputs['x'], " + py_kwargs(c) + ", bank=inputs['b'])",
                               {{"x", {{int64_t(x.size())}, x}}, {"b", {{c.n_mels, n_bins}, c.mel_filterbank}}}, kRef);
    expect_close(f.data, ref.at("f").data, 1e-4f, 1e-5f, "file bank");
}

TEST(MelFrontendTest, WindowsAndFilterBankMatchTheirFormulas) {
    for (const std::string kind : {"hann_symmetric", "hann_periodic", "hamming_periodic"}) {
        MelConfig c;
        c.window = kind;
        MelFrontend fe(c);
        // The front end holds its window at the full n_fft length. A 400-sample window in 512
        // leaves 112 zeros, 56 on each side, which np.pad adds to the reference.
        const auto ref = run_numpy("outputs['w'] = np.pad(ref.window('" + kind + "', 400), 56)", {}, kRef);
        std::vector<float> w(fe.window().begin(), fe.window().end());
        expect_close(w, ref.at("w").data, 1e-7f, 0.0f, kind);
    }
    MelConfig shorter;
    shorter.window_values.assign(300, 1.0f);
    // The front end is a temporary that dies at the end of this statement; plain auto takes a copy
    // of the window, where a reference could dangle.
    const auto w = MelFrontend(shorter).window();
    // The 300 supplied values start where the 400-sample window would, at 56, and end at 355. They
    // are not centred on their own length, which would put them at 106.
    for (int i = 0; i < 512; ++i) EXPECT_EQ(w[size_t(i)], i >= 56 && i < 356 ? 1.0 : 0.0) << i;

    for (const auto [n_fft, n_mels] : {std::pair{512, 128}, std::pair{400, 80}}) {
        MelConfig c;
        c.n_fft = n_fft, c.n_mels = n_mels;
        MelFrontend fe(c);
        const auto ref = run_numpy("outputs['b'] = ref.slaney_bank(16000, " + std::to_string(n_fft) + ", " +
                                       std::to_string(n_mels) + ", 0, 8000)",
                                   {}, kRef);
        expect_close(fe.filterbank(), ref.at("b").data, 1e-9f, 1e-5f, "slaney " + std::to_string(n_fft));
        // Each band's range has to begin on a multiple of 4, whatever the FFT size. Only the start
        // is checked here, not the end.
        for (size_t m = 0; m < fe.band_ranges().size(); ++m) EXPECT_EQ(fe.band_ranges()[m].first % 4, 0);
    }
}

// An input length under one padding and counting rule, with the frame count expected from it.
struct FrameCase {
    std::string pad;
    bool ceil;
    size_t n;
    int frames;  // 0: the call fails
};

TEST(MelFrontendTest, FrameCountsAndTooShortInputs) {
    // With hop 160, centred padding gives n / 160 + 1 frames (16000 gives 101), and the ceil rule
    // gives n / 160 rounded up (16000 gives 100, 16001 gives 101). Without padding a whole
    // 400-sample window must fit: (16000 - 400) / 160 + 1 = 98, and 399 samples fail. Constant
    // padding fails below one hop. Reflection needs more samples than the 256 it mirrors, so 256
    // fails and 257 gives 2.
    const std::vector<FrameCase> cases = {
        {"constant", false, 16000, 101}, {"reflect", false, 16000, 101}, {"constant", true, 16000, 100},
        {"constant", true, 16001, 101},  {"none", false, 16000, 98},     {"none", false, 400, 1},
        {"constant", false, 159, 0},     {"reflect", false, 159, 0},     {"reflect", false, 256, 0},
        {"reflect", false, 257, 2},      {"none", false, 399, 0},        {"constant", false, 200, 2},
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.pad + (tc.ceil ? " ceil " : " ") + std::to_string(tc.n));
        MelConfig c;
        c.pad_mode = tc.pad, c.ceil_frame_count = tc.ceil;
        MelFrontend fe(c);
        Features f;
        // Marker values no successful call would leave behind; a failing call must return with all
        // three outputs as they were.
        f.data = {42.0f};
        f.n_mels = -7, f.n_frames = -7;
        const auto x = test_signal(tc.n, 3);
        f.rc = fe.compute(x.data(), x.size(), f.data, f.n_mels, f.n_frames, 2, 0);
        if (tc.frames == 0) {
            EXPECT_EQ(f.rc, 1);
            EXPECT_EQ(f.data, std::vector<float>{42.0f});
            // Both counts still hold -7, checked as one sum.
            EXPECT_EQ(f.n_mels + f.n_frames, -14);
            continue;
        }
        ASSERT_EQ(f.rc, 0);
        EXPECT_EQ(f.n_frames, tc.frames);
        EXPECT_EQ(f.data.size(), size_t(128) * tc.frames);
        // Features stay finite, also where only one or two frames are measured.
        for (float v : f.data) ASSERT_TRUE(std::isfinite(v));
        // Under constant padding the last frame of each band must read exactly 0, with either way
        // of counting frames.
        if (tc.pad == "constant") {
            for (int m = 0; m < 128; ++m) EXPECT_EQ(f.data[size_t(m) * f.n_frames + f.n_frames - 1], 0.0f);
        }
    }
    MelFrontend fe{MelConfig{}};
    std::vector<float> out;
    int a = 0, b = 0;
    // A null signal fails with 1 even though the length given would be enough for 101 frames.
    EXPECT_EQ(fe.compute(nullptr, 16000, out, a, b, 1, 0), 1);
}

TEST(MelFrontendTest, KeptFramesAndGlobalClamp) {
    MelConfig c;
    c.normalize = "per_utterance";
    MelFrontend fe(c);
    const auto x = test_signal(16000, 4);
    // 16000 samples make 101 centred frames, of which a keep of 0 returns 100. Asking for 101
    // brings the last one back, and asking for more than exist fails the call.
    EXPECT_EQ(compute(fe, x, 0, 0).n_frames, 100);
    EXPECT_EQ(compute(fe, x, 0, 101).n_frames, 101);
    EXPECT_EQ(compute(fe, x, 0, 102).rc, 1);

    c.normalize = "global";
    const std::vector<float> silence(16000, 0.0f);
    const Features g = compute(MelFrontend(c), silence);
    ASSERT_EQ(g.rc, 0);
    // Silence has no energy in any band, so each feature must land on the same floor value,
    // compared exactly.
    for (float v : g.data) ASSERT_EQ(v, -0.625f);
}

TEST(MelFrontendTest, NoNormalisationZeroesFramesPastTheSignal) {
    for (bool ceil : {false, true}) {
        MelConfig c;
        c.normalize = "none", c.pad_mode = "constant", c.ceil_frame_count = ceil;
        const auto x = test_signal(16050, 6);  // n / hop = 100, 101 frames either way
        const Features f = compute(MelFrontend(c), x);
        ASSERT_EQ(f.n_frames, 101);
        for (int m = 0; m < 128; ++m) {
            EXPECT_EQ(f.data[size_t(m) * 101 + 100], 0.0f);
            // Frame 99 is the neighbour just before the zeroed one. Checking that it is not 0
            // catches a boundary set one frame too early.
            EXPECT_NE(f.data[size_t(m) * 101 + 99], 0.0f);
        }
    }
}

// With constant padding and exactly two frames only one frame is measured: no spread, so the
// features are 0 instead of 0/0.
TEST(MelFrontendTest, TwoConstantPaddedFramesGiveFiniteFeatures) {
    MelConfig c;
    c.pad_mode = "constant";
    // 200 samples are one full hop and a bit: 200 / 160 + 1 = 2 frames, the smallest count
    // constant padding can give.
    const auto x = test_signal(200, 8);
    const Features f = compute(MelFrontend(c), x);
    ASSERT_EQ(f.rc, 0);
    ASSERT_EQ(f.n_frames, 2);
    for (float v : f.data) EXPECT_EQ(v, 0.0f);
}

TEST(MelFrontendTest, SameOutputWhateverTheThreadCount) {
    // 300 hops plus 77 samples, so the signal has a partial hop at its end and its 301 frames do
    // not divide evenly among 2, 3 or 8 threads.
    const auto x = test_signal(48000 + 77, 11);
    for (const int n_fft : {512, 400}) {
        MelConfig c;
        c.n_fft = n_fft, c.pad_mode = "constant";
        MelFrontend fe(c);
        const Features one = compute(fe, x, 1);
        ASSERT_EQ(one.rc, 0);
        // The vectors are compared for exact equality, not within a tolerance. Any sum whose order
        // depended on how frames are split among threads could round differently and fail here.
        for (int threads : {2, 3, 8, 0}) EXPECT_EQ(compute(fe, x, threads).data, one.data) << n_fft << " " << threads;
        // Several calls at once on one front end, as batched runs make them.
        std::vector<std::vector<float>> results(6);
        // Six calls share one front end, each with 1 to 3 threads of its own, so compute must keep
        // its working state per call. Each task writes only its own element of a vector sized
        // beforehand, which needs no lock.
        ASSERT_TRUE(parallel_for(6, 6, [&](int i) {
            results[size_t(i)] = compute(fe, x, 1 + i % 3).data;
            return true;
        }));
        for (const auto & r : results) EXPECT_EQ(r, one.data);
    }
}

TEST(MelFrontendTest, ConfigsThatCannotBuildAFrontEndAreRefused) {
    // Each edit breaks one rule, and the text beside it must appear somewhere in the reported
    // problem. 127 rows of 257 bins make the 32639 values in the first message, while the second
    // case has one value too many.
    const std::vector<std::pair<std::function<void(MelConfig &)>, std::string>> cases = {
        {[](MelConfig & c) { c.mel_filterbank.assign(127 * 257, 0.1f); }, "mel filterbank has 32639 values"},
        {[](MelConfig & c) { c.mel_filterbank.assign(128 * 257 + 1, 0.1f); }, "expected 128 x 257"},
        {[](MelConfig & c) { c.win_length = 513; }, "win_length (513) > n_fft (512)"},
        {[](MelConfig & c) { c.n_fft = 1, c.win_length = 1; }, "n_fft"},
        {[](MelConfig & c) { c.hop_length = 0; }, "positive"},
        {[](MelConfig & c) { c.f_min = 8000.0f; }, "mel band invalid"},
    };
    for (const auto & [edit, reason] : cases) {
        const MelConfig c = with(edit);
        // The same configuration is tried both ways: mel_config_problem describes what is wrong,
        // and the constructor throws. An empty string means there is no problem.
        EXPECT_NE(mel_config_problem(c).find(reason), std::string::npos) << mel_config_problem(c);
        EXPECT_THROW(MelFrontend{c}, std::invalid_argument) << reason;
    }
    EXPECT_EQ(mel_config_problem(MelConfig{}), "");
    // A file bank of the right size needs no mel band of its own.
    EXPECT_EQ(mel_config_problem(with([](MelConfig & c) { c.mel_filterbank.assign(128 * 257, 0.0f), c.f_min = 9e3f; })),
              "");
}

TEST(MelFrontendTest, AThreadThatCannotStartFailsTheCall) {
    MelFrontend fe{MelConfig{}};
    const auto x = test_signal(48000, 1);  // frames for four workers
    // A marker that must survive the throw, showing that the output is not touched before the work
    // has succeeded.
    std::vector<float> out{1.0f};
    int n_mels = 0, n_frames = 0;
    fail_thread_starts_after(1);
    EXPECT_THROW(fe.compute(x.data(), x.size(), out, n_mels, n_frames, 4, 0), std::system_error);
    // The switch outlives the failed call, so it has to be turned off before the next compute, and
    // before any later test in this process that starts threads.
    fail_thread_starts_after(-1);
    EXPECT_EQ(out, std::vector<float>{1.0f});
    // The same front end must work normally after the failure, so the throw may not leave it in a
    // half-used state.
    EXPECT_EQ(fe.compute(x.data(), x.size(), out, n_mels, n_frames, 4, 0), 0);
}

}  // namespace
}  // namespace sornak::test
