// The host decoders on tiny host weights: greedy transducer decoding against a frame-by-frame
// transcription of the algorithm in numpy (dense emissions that meet the ten-symbol rule, sparse
// ones that cross the 32-frame joint blocks, none at all), the LSTM step, and CTC decoding with
// its collapse and frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/gigaam/decoders.h"
#include "arch/gigaam/loaded_gigaam.h"
#include "support/log_capture.h"

namespace sornak::test {
namespace {

// Checks the host-side decoders against numpy and hand-worked results on weights small enough to
// run instantly. A Transducer draws one set of random weights and keeps it twice, as decoder
// vectors and as named arrays, so reference() can hand numpy the numbers the decoder uses. The
// transducer test compares ids and frames, then measures the reference's frames to prove that each
// case reached the situation it was picked for. The remaining tests cover empty output, refused
// shapes, one LSTM step and CTC. The four sizes all differ, so a swapped dimension cannot go
// unnoticed.
constexpr int kD = 4, kH = 5, kJ = 7, kV = 6;

struct Transducer {
    gigaam::GigaamHparams hp;
    gigaam::GigaamHostDecoder dec;
    std::map<std::string, Array> arrays;  // the same weights under their file names, numpy order

    // Each tensor takes the next seed, so two objects built with the same seed hold equal weights
    // and differ only by blank_bias in the output bias. reference() depends on this, and on the
    // order of the make calls staying the same for every object.
    explicit Transducer(float blank_bias, uint64_t seed = 1) {
        hp.head_kind = gigaam::kHeadRnnt;
        hp.d_model = kD;
        hp.pred_hidden = kH;
        hp.joint_hidden = kJ;
        hp.joint_n_classes = hp.pred_vocab = kV;
        // Fills one tensor, files a copy under its name and returns the values for the decoder. A
        // single row becomes a one-dimensional array, which is the shape numpy needs for a bias.
        const auto make = [&](const char * name, int rows, int cols, float scale) {
            std::vector<float> v = random_values(static_cast<size_t>(rows * cols), seed++, scale);
            arrays[name] = rows == 1 ? Array{{cols}, v} : Array{{rows, cols}, v};
            return v;
        };
        dec.embed = make("pred.embed.weight", kV, kH, 1.0f);
        dec.lstm.resize(1);
        dec.lstm[0].wx = make("pred.lstm.0.Wx", 4 * kH, kH, 0.8f);
        dec.lstm[0].wh = make("pred.lstm.0.Wh", 4 * kH, kH, 0.8f);
        dec.lstm[0].bias = make("pred.lstm.0.bias", 1, 4 * kH, 0.3f);
        dec.joint_enc_w = make("joint.enc.weight", kJ, kD, 1.0f);
        dec.joint_enc_b = make("joint.enc.bias", 1, kJ, 0.2f);
        dec.joint_pred_w = make("joint.pred.weight", kJ, kH, 1.0f);
        dec.joint_pred_b = make("joint.pred.bias", 1, kJ, 0.2f);
        dec.joint_out_w = make("joint.out.weight", kV, kJ, 1.0f);
        dec.joint_out_b = make("joint.out.bias", 1, kV, 0.2f);
        // The blank is the last class, index 5 of 6. A positive bias makes it win more often and a
        // negative one less.
        dec.joint_out_b[kV - 1] += blank_bias;
        // make stored its copy before the blank was shifted, so the array has to be refreshed or
        // numpy would decode with a different bias.
        arrays["joint.out.bias"].data = dec.joint_out_b;
    }
};

struct Emissions {
    std::vector<int32_t> ids, frames;
};

// The reference's emissions for each transducer; they share every weight but the joint's output
// bias.
std::vector<Emissions> reference(const std::vector<Transducer> & trs, const std::vector<float> & enc, int t) {
    // The shared weights come from the first transducer, so trs must not be empty.
    std::map<std::string, Array> in = trs.front().arrays;
    in["enc"] = {{t, kD}, enc};
    // One row of kV values per transducer; the script walks the rows and puts each in place of the
    // output bias, so a single numpy call serves all the cases.
    Array biases{{static_cast<int64_t>(trs.size()), kV}, {}};
    for (const Transducer & tr : trs)
        biases.data.insert(biases.data.end(), tr.dec.joint_out_b.begin(), tr.dec.joint_out_b.end());
    in["biases"] = biases;
    const auto out = run_numpy(
        "for i, b in enumerate(inputs['biases']):\n"
        "    w = dict(inputs)\n"
        "    w['joint.out.bias'] = b\n"
        "    ids, frames = ref.rnnt_greedy(inputs['enc'], w)\n"
        "    outputs['ids%d' % i] = ids.astype(np.float32)\n"
        "    outputs['frames%d' % i] = frames.astype(np.float32)",
        in, kGigaamRef);
    std::vector<Emissions> all(trs.size());
    for (size_t i = 0; i < trs.size(); ++i) {
        // The script returns ids and frames as float32, which holds integers this small exactly,
        // so the casts lose nothing.
        for (float x : out.at("ids" + std::to_string(i)).data) all[i].ids.push_back(static_cast<int32_t>(x));
        for (float x : out.at("frames" + std::to_string(i)).data) all[i].frames.push_back(static_cast<int32_t>(x));
    }
    return all;
}

// Length of the longest run of equal neighbours: {2, 2, 5} gives 2, and no frames give 0.
// Emissions come in frame order, so a run is everything emitted at one frame.
int most_at_one_frame(const std::vector<int32_t> & frames) {
    int best = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j < frames.size() && frames[j] == frames[i]) ++j;
        best = std::max(best, static_cast<int>(j - i));
        // Jumping to the end of the run keeps the scan linear, and j is always past i because the
        // inner loop accepts i itself.
        i = j;
    }
    return best;
}

// Largest step between successive emitting frames, counting the start as frame -1 and the end as
// frame t. For frames {3, 40} and t = 75 the steps are 4, 37 and 35, so the result is 37, with 36
// empty frames inside that step. With no frames at all the result is t + 1.
int widest_gap(const std::vector<int32_t> & frames, int t) {
    int gap = 0, last = -1;
    // The comma keeps both updates in the loop body: the gap has to be taken before last moves on
    // to f.
    for (int32_t f : frames) gap = std::max(gap, f - last), last = f;
    return std::max(gap, t - last);
}

// (blank bias, what the case must exercise): a pull away from the blank fills frames up to the
// ten-symbol limit; a pull towards it leaves runs of blank frames longer than a joint block.
TEST(GigaamDecodersTest, TransducerMatchesTheFrameByFrameAlgorithm) {
    // 75 frames are two full joint blocks of 32 and a partial one of 11, so block boundaries and a
    // short final block are both covered.
    const int t = 75;
    const std::vector<float> enc = random_values(static_cast<size_t>(t * kD), 9, 1.5f);
    struct Case {
        float blank_bias;
        bool ten_at_a_frame, long_blank_run;
    };
    // The bias rises from case to case; 1.25 is the one that has to show both a full frame and a
    // long blank run. The flags belong to these seeds and scales, so changing either means
    // choosing the biases again.
    const std::vector<Case> cases = {
        {-3.0f, true, false}, {0.5f, true, false}, {1.25f, true, true}, {1.75f, false, true}};
    std::vector<Transducer> trs;
    for (const Case & c : cases) trs.emplace_back(c.blank_bias);
    const std::vector<Emissions> want = reference(trs, enc, t);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & c = cases[i];
        Emissions got;
        // The limit passed is the library's constant, while the check further down uses a literal
        // 10, so a change of the constant shows up here.
        ASSERT_EQ(gigaam::rnnt_greedy_decode(trs[i].dec, trs[i].hp, enc.data(), t, gigaam::kMaxSymbolsPerFrame,
                                             &got.ids, &got.frames),
                  SORNAK_STATUS_OK);
        const std::string what = "blank bias " + std::to_string(c.blank_bias);
        EXPECT_EQ(got.ids, want[i].ids) << what;
        EXPECT_EQ(got.frames, want[i].frames) << what;
        // The case reaches what it is for.
        ASSERT_FALSE(want[i].ids.empty()) << what;
        // Measured on the reference, not on the decoder's result, so the case is known to reach
        // the limit even when the decoder disagrees.
        if (c.ten_at_a_frame) {
            EXPECT_EQ(most_at_one_frame(want[i].frames), 10) << what;
        }
        if (c.long_blank_run) {
            EXPECT_GT(widest_gap(want[i].frames, t), gigaam::kJointBlockFrames) << what;
        }
    }
}

TEST(GigaamDecodersTest, AllBlankGivesNothing) {
    const int t = 40;
    // A bias of 100 outweighs anything weights of this scale add to the other classes, so the
    // blank wins at every frame.
    const Transducer tr(100.0f);
    const std::vector<float> enc = random_values(static_cast<size_t>(t * kD), 9, 1.0f);
    // The vectors start with an entry each, so the test also shows that the decoder clears old
    // contents when it emits nothing.
    std::vector<int32_t> ids = {1}, frames = {1};
    EXPECT_EQ(gigaam::rnnt_greedy_decode(tr.dec, tr.hp, enc.data(), t, 10, &ids, &frames), SORNAK_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(frames.empty());
}

TEST(GigaamDecodersTest, TransducerRefusesAHeadOfOtherSizes) {
    Transducer tr(0.0f);
    // The hyperparameters now claim a joint width of 8 while the weights were built for 7.
    tr.hp.joint_hidden = kJ + 1;
    const std::vector<float> enc(static_cast<size_t>(4 * kD), 0.5f);
    std::vector<int32_t> ids, frames;
    const LogCapture log;
    EXPECT_EQ(gigaam::rnnt_greedy_decode(tr.dec, tr.hp, enc.data(), 4, 10, &ids, &frames),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("gigaam decoder (rnnt)"));
}

TEST(GigaamDecodersTest, LstmStepMatchesNumpy) {
    const int h = 3;
    const std::vector<float> x = random_values(h, 1), h0 = random_values(h, 2), c0 = random_values(h, 3);
    const std::vector<float> wx = random_values(4 * h * h, 4), wh = random_values(4 * h * h, 5);
    const std::vector<float> b = random_values(4 * h, 6);
    // gates is working space of four values per hidden unit supplied by the caller; its contents
    // are not compared.
    std::vector<float> h1(h), c1(h), gates(4 * h);
    // The new state goes to separate vectors, which leaves h0 and c0 as they were for the numpy
    // call below.
    gigaam::lstm_step(x.data(), h0.data(), c0.data(), wx.data(), wh.data(), b.data(), h, h1.data(), c1.data(),
                      gates.data());
    const auto ref = run_numpy(
        "outputs['h'], outputs['c'] = ref.lstm(inputs['x'], inputs['h'], inputs['c'], "
        "inputs['wx'], inputs['wh'], inputs['b'])",
        {{"x", {{h}, x}},
         {"h", {{h}, h0}},
         {"c", {{h}, c0}},
         {"wx", {{4 * h, h}, wx}},
         {"wh", {{4 * h, h}, wh}},
         {"b", {{4 * h}, b}}},
        kGigaamRef);
    expect_close(h1, ref.at("h").data, 1e-6f);
    expect_close(c1, ref.at("c").data, 1e-6f);
}

// Classes a, b and the blank; frame t of the encoder output picks the class of its one-hot row.
TEST(GigaamDecodersTest, CtcCollapsesRepeatsButNotAcrossBlanks) {
    gigaam::GigaamHparams hp;
    hp.head_kind = gigaam::kHeadCtc;
    hp.d_model = 3;
    hp.head_n_classes = 3;
    gigaam::GigaamHostDecoder dec;
    // Four times the identity, one row per class. A frame marked a scores 4, 0 and 0.5, so a wins
    // over the biased blank; a blank frame scores 0, 0 and 4.5.
    dec.ctc_w = {4, 0, 0, 0, 4, 0, 0, 0, 4};
    dec.ctc_b = {0, 0, 0.5f};
    const int a = 0, b = 1, blank = 2;
    const std::vector<int> labels = {a, a, blank, a, b, b, blank, blank};
    std::vector<float> enc;
    for (const int l : labels)
        for (int k = 0; k < 3; ++k) enc.push_back(k == l ? 1.0f : 0.0f);
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(gigaam::ctc_greedy_decode(dec, hp, enc.data(), static_cast<int>(labels.size()), &ids, &frames),
              SORNAK_STATUS_OK);
    // Frame 1 repeats frame 0 and is dropped, but the a at frame 3 counts again because a blank
    // lies between. The two b frames collapse into one, and each id carries the first frame of its
    // run: 0, 3 and 4.
    EXPECT_EQ(ids, (std::vector<int32_t>{a, a, b}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0, 3, 4}));

    struct Bad {
        const char * name;
        int t, classes;
        size_t weights;
        bool logged;
    };
    // Six weights for 3 classes by 3 inputs are one row short of the expected 9. Only this case
    // may log the shape message; the other two are refused without it.
    for (const Bad c : {Bad{"no frames", 0, 3, 9, false}, Bad{"no classes", 8, 0, 9, false},
                        Bad{"weights of another width", 8, 3, 6, true}}) {
        gigaam::GigaamHparams h = hp;
        h.head_n_classes = c.classes;
        gigaam::GigaamHostDecoder d = dec;
        d.ctc_w.resize(c.weights);
        const LogCapture log;
        EXPECT_EQ(gigaam::ctc_greedy_decode(d, h, enc.data(), c.t, &ids, &frames), SORNAK_STATUS_INVALID_ARGUMENT)
            << c.name;
        // ids still holds the result of the good decode when the first bad case runs, so a refusal
        // has to empty it.
        EXPECT_TRUE(ids.empty()) << c.name;
        // Comparing the search result with the flag also fails the test if the message appears
        // where it should not.
        EXPECT_EQ(
            log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=6 expected=9, ctc_b=3 expected=3)"),
            c.logged)
            << c.name;
    }
}

}  // namespace
}  // namespace sornak::test
