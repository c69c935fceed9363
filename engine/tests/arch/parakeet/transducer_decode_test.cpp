// The TDT and RNN-T host decoders against a float64 reference written from the decoding rules,
// and on heads whose weights make every choice known in advance.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "arch/parakeet/decoder_fixture.h"
#include "arch/parakeet/decoder_reference.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::parakeet {
namespace {

using test::Array;
using test::HeadDims;
using test::LogCapture;
using test::TransducerArrays;
using test::TransducerOptions;

// One decode as the Python side reports it, in the same token type the host decoder returns, so
// both can be compared field by field. The step count is kept apart from the tokens because blank
// steps leave no token behind.
struct Reference {
    std::vector<DecodedToken> tokens;
    int64_t steps = 0;
    bool capped = false;
};

// The array is a flat run of rows of four floats. Row 0 is a header whose first three values are
// the token count, the step count and the cap flag; rows 1 to n hold one token each. With n = 2
// the tokens are read from floats 4 to 11.
Reference unpack(const Array & a) {
    Reference r;
    const size_t n = static_cast<size_t>(a.data[0]);
    r.steps = static_cast<int64_t>(a.data[1]);
    r.capped = a.data[2] != 0.0f;
    for (size_t i = 1; i <= n; ++i) {
        const float * row = a.data.data() + 4 * i;
        // The row order is id, frame, duration, confidence, while DecodedToken takes the
        // confidence second, hence the jump to row[3].
        r.tokens.push_back(
            {static_cast<int32_t>(row[0]), row[3], static_cast<int32_t>(row[1]), static_cast<int32_t>(row[2])});
    }
    return r;
}

// Builds Python source, not a value: the text is pasted into the scripts given to run_numpy, where
// `inputs` holds the arrays from transducer_ref_inputs. Layer count and activation are written
// into the call itself.
std::string model_expr(const HeadDims & d) {
    return "ref.Transducer(inputs, " + std::to_string(d.L) + ", '" + d.activation + "')";
}

// Ids, frames and durations must match exactly, since one different choice changes everything
// decoded after it. Only the confidence gets a tolerance, because the two sides compute it in
// different precision.
void expect_same_tokens(const std::vector<DecodedToken> & got, const std::vector<DecodedToken> & want, float conf_tol,
                        const std::string & what) {
    // A different count ends this helper before the loop could index past the shorter list. The
    // calling test goes on with its next check, as ASSERT leaves only the function it stands in.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << what << " token " << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << what << " token " << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << what << " token " << i;
        EXPECT_NEAR(got[i].confidence, want[i].confidence, conf_tol) << what << " token " << i;
    }
}

// Decoding steps reported by the debug line of the last decode ("<prefix>%d iters").
int64_t logged_steps(const LogCapture & log, const std::string & prefix) {
    // Searched from the newest line back, so a test that decodes twice under one LogCapture gets
    // the figure of the second decode.
    for (auto it = log.lines.rbegin(); it != log.lines.rend(); ++it) {
        const size_t at = it->find(prefix);
        int steps = -1;
        // Finding the prefix is not enough: the iteration cap message also contains "decoder: "
        // but goes on with "hit", so no number is parsed and the search continues. "decoder: "
        // does not match inside "decoder (rnnt): " either, which keeps the two decoders' lines
        // apart.
        if (at != std::string::npos && std::sscanf(it->c_str() + at + prefix.size(), "%d iters", &steps) == 1)
            return steps;
    }
    // No decode can report a negative count, so a line that was not found fails the caller's
    // comparison.
    return -1;
}

// Seeded weights scaled so that decoding mixes blanks, several tokens and, per frame, anything
// from no token to the symbol limit.
TransducerArrays lively_arrays(const HeadDims & d, uint32_t seed) {
    TransducerArrays a = test::transducer_arrays(d, seed, 1.0f);
    const auto scale = [](std::vector<float> & v, float k) {
        for (float & x : v) x *= k;
    };
    // Larger embeddings, LSTM weights and predictor projection give the token history a strong say
    // in the logits. A wrong state update then changes the chosen tokens and not just the
    // confidences.
    scale(a.embed, 2.0f);
    for (auto & l : a.layers) {
        scale(l.wx, 2.0f);
        scale(l.wh, 2.0f);
    }
    scale(a.pred_w, 4.0f);
    scale(a.out_w, 2.0f);
    // The blank is the last of the V classes. Its bias is raised so that it wins often enough for
    // the decode to leave frames before the symbol limit.
    a.out_b[d.V - 1] += 1.5f;
    return a;
}

// Decoding that visits blanks and more than one token class.
void expect_lively(const Reference & r, const std::string & what) {
    // Checks the test data, not the decoder. A seed that gave only blanks or one repeated token
    // would let the comparison pass without exercising the state updates.
    std::set<int32_t> ids;
    for (const auto & t : r.tokens) ids.insert(t.id);
    EXPECT_GE(ids.size(), 2u) << what << ": pick another seed";
    // Each token costs one step, so more steps than tokens means that at least one step chose the
    // blank.
    EXPECT_GT(r.steps, static_cast<int64_t>(r.tokens.size())) << what << ": no blank step; pick another seed";
}

class TransducerDecodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must run before any decoder is built, as building and decoding need a registered CPU
        // device. The assertion below stops the test early with a clear cause when there is none.
        test::register_test_backends();
        ASSERT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
    }

    static HostDecoder build(const TransducerArrays & a, const TransducerOptions & o) {
        HostDecoder dec;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
        // functions returning void. After a failure here the test still runs on with the decoder
        // as it is.
        EXPECT_TRUE(test::make_transducer_decoder(dec, a, o));
        return dec;
    }
};

// Runs the host decoder and the Python one on the same weights and frames and compares tokens,
// confidences and step counts. The cases vary what steers the frame index: duration lists with and
// without 0, lists with gaps, symbol limits down to 1, and the budget counted per frame or over
// the whole utterance.
TEST_F(TransducerDecodeTest, TdtMatchesReference) {
    struct Case {
        const char * activation;
        std::vector<int32_t> durations;
        int max_symbols;
        bool global;
        int n_threads;  // small: ggml's spinning workers crawl on a loaded machine
        uint32_t seed;
    };
    const std::vector<Case> cases = {
        {"relu", {0, 1, 2, 3, 4}, 10, false, 1, 27}, {"sigmoid", {0, 1, 2}, 2, false, 2, 27},
        {"tanh", {0, 2, 4}, 3, true, 1, 14},         {"tanh", {2}, 10, false, 2, 14},
        {"relu", {0, 1}, 1, false, 2, 30},           {"sigmoid", {0, 1, 2, 3}, 2, true, 1, 27},
    };
    const int T = 24;
    for (const Case & c : cases) {
        HeadDims d;
        d.activation = c.activation;
        // The output layer has one logit per duration after the V token logits, so X has to equal
        // the length of the duration list before the arrays are sized.
        d.X = static_cast<int>(c.durations.size());
        const TransducerArrays a = lively_arrays(d, c.seed);
        const HostDecoder dec = build(a, {fastconformer::kHeadTdt, c.durations, c.max_symbols, c.global});
        // The frames use a seed away from the weights' seed, so that the two are not drawn from
        // the same sequence.
        const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, c.seed + 100, 2.0f);

        LogCapture log;
        std::vector<DecodedToken> got;
        ASSERT_EQ(decode_tdt(dec, enc.data(), T, d.E, c.n_threads, got), SORNAK_STATUS_OK) << c.seed;
        std::string durations = "[";
        // Leaves a comma after the last entry, as in "[0,1,2,]", which Python accepts in a list.
        for (int32_t v : c.durations) durations += std::to_string(v) + ",";
        durations += "]";
        const auto out =
            test::run_numpy("outputs['r'] = ref.tdt(" + model_expr(d) + ", inputs['enc'], " + durations + ", " +
                                std::to_string(c.max_symbols) + ", " + (c.global ? "True" : "False") + ")",
                            test::transducer_ref_inputs(a, enc, T), test::kDecoderRef);
        const Reference want = unpack(out.at("r"));
        expect_lively(want, "seed " + std::to_string(c.seed));
        // A capped decode would be cut off at an arbitrary step, so the seeds must let the
        // reference reach its end.
        EXPECT_FALSE(want.capped);
        expect_same_tokens(got, want.tokens, 1e-5f, "seed " + std::to_string(c.seed));
        // Equal tokens do not prove equal steps: a blank, and the extra steps charged for a blank
        // of duration 0, show up only in this count.
        EXPECT_EQ(logged_steps(log, "decoder: "), want.steps) << "seed " << c.seed;
    }
}

// The same comparison for RNN-T, which has no durations: a token stays on its frame and a blank
// moves one frame on. Here the cases vary the number of predictor layers, 1 to 3, since each layer
// carries its own state from token to token.
TEST_F(TransducerDecodeTest, RnntMatchesReference) {
    struct Case {
        const char * activation;
        int layers;
        int n_threads;
        uint32_t seed;
    };
    const std::vector<Case> cases = {{"relu", 2, 1, 30}, {"sigmoid", 1, 2, 14}, {"tanh", 3, 1, 20}};
    const int T = 20;
    for (const Case & c : cases) {
        HeadDims d;
        d.activation = c.activation;
        d.L = c.layers;
        const TransducerArrays a = lively_arrays(d, c.seed);
        const HostDecoder dec = build(a, {fastconformer::kHeadRnnt, {}, 10, false});
        const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, c.seed + 100, 2.0f);

        LogCapture log;
        std::vector<DecodedToken> got;
        ASSERT_EQ(decode_rnnt(dec, enc.data(), T, d.E, c.n_threads, got), SORNAK_STATUS_OK);
        // The reference returns the tokens together with the final state; [0] keeps the tokens.
        // The 10 must equal the symbol limit the host decoder was built with, or the two would
        // leave crowded frames at different points.
        const auto out = test::run_numpy("outputs['r'] = ref.rnnt(" + model_expr(d) + ", inputs['enc'], 10)[0]",
                                         test::transducer_ref_inputs(a, enc, T), test::kDecoderRef);
        const Reference want = unpack(out.at("r"));
        expect_lively(want, "seed " + std::to_string(c.seed));
        expect_same_tokens(got, want.tokens, 1e-5f, "seed " + std::to_string(c.seed));
        EXPECT_EQ(logged_steps(log, "decoder (rnnt): "), want.steps);
    }
}

// Cutting the encoder output into pieces must not change the result, provided the LSTM state and
// the last token are handed from one call to the next.
TEST_F(TransducerDecodeTest, StreamPiecesEqualOneWholeDecode) {
    HeadDims d;
    const TransducerArrays a = lively_arrays(d, 14);
    const HostDecoder dec = build(a, {fastconformer::kHeadRnnt, {}, 10, false});
    const int T = 30;
    const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 131, 2.0f);
    std::vector<DecodedToken> whole;
    ASSERT_EQ(decode_rnnt(dec, enc.data(), T, d.E, 2, whole), SORNAK_STATUS_OK);
    // With too few tokens the state would hardly matter across a cut and the comparison would say
    // little.
    ASSERT_GT(whole.size(), 3u);

    // Each list holds piece borders: {0, 7, 8, 19, 30} gives pieces of 7, 1, 11 and 11 frames. The
    // first list sends everything through the stream decoder in one piece, and the others include
    // a piece of a single frame.
    for (const std::vector<int> & cuts : std::vector<std::vector<int>>{{0, 30}, {0, 1, 30}, {0, 7, 8, 19, 30}}) {
        LstmState state;       // empty: the first piece starts from zeros
        int32_t last = 12345;  // ignored while the state has the wrong shape
        std::vector<DecodedToken> pieces;
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            const int n = cuts[i + 1] - cuts[i];
            // The pointer moves to the piece's first frame, and the same cut is passed as the
            // frame offset. Token frames are therefore counted from the start of the utterance and
            // can be compared with the whole decode. Tokens of successive calls are appended to
            // one list.
            ASSERT_EQ(decode_rnnt_stream(dec, enc.data() + static_cast<size_t>(cuts[i]) * d.E, n, d.E, state, last,
                                         cuts[i], 1, pieces),
                      SORNAK_STATUS_OK);
        }
        expect_same_tokens(pieces, whole, 1e-6f, "cuts " + std::to_string(cuts.size()));
        EXPECT_EQ(last, whole.back().id);
    }
}

// Stream state carried by the reference too: the carried state after the first piece is the
// state that led to the last token.
TEST_F(TransducerDecodeTest, StreamCarriedStateMatchesReference) {
    HeadDims d;
    // One layer, because the script below hands back only h[0] and c[0].
    d.L = 1;
    const TransducerArrays a = lively_arrays(d, 11);
    const HostDecoder dec = build(a, {fastconformer::kHeadRnnt, {}, 10, false});
    const int T = 10;
    const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 141, 2.0f);
    LstmState state;
    int32_t last = -1;
    std::vector<DecodedToken> got;
    // An offset of 100 for 10 frames puts the tokens on frames 100 to 109, so an offset that was
    // dropped or added twice would show in the comparison.
    ASSERT_EQ(decode_rnnt_stream(dec, enc.data(), T, d.E, state, last, 100, 1, got), SORNAK_STATUS_OK);
    const auto out = test::run_numpy(
        "r, (h, c, last) = ref.rnnt(" + model_expr(d) +
            ", inputs['enc'], 10, frame_offset=100)\n"
            "outputs['r'] = r\noutputs['h'] = h[0]\noutputs['c'] = c[0]\noutputs['last'] = np.array([last])",
        test::transducer_ref_inputs(a, enc, T), test::kDecoderRef);
    const Reference want = unpack(out.at("r"));
    ASSERT_FALSE(want.tokens.empty());
    expect_same_tokens(got, want.tokens, 1e-5f, "stream");
    EXPECT_EQ(last, static_cast<int32_t>(out.at("last").data[0]));
    // Checked before layer 0 is indexed, since the state started empty and takes its shape from
    // the decode.
    ASSERT_TRUE(state.has_shape(1, d.H));
    test::expect_close(state.h[0], out.at("h").data, 1e-5f, 0.0f, "h");
    test::expect_close(state.c[0], out.at("c").data, 1e-5f, 0.0f, "c");
}

// --- Heads whose weights fix every decision -------------------------------------------------

// All weights zero: the logits are the output bias (joint.out.bias) whatever the input.
TransducerArrays constant_head(HeadDims d, const std::vector<float> & out_bias) {
    // A scale of 0 silences the encoder, predictor and joint weights alike. `out_bias` needs one
    // value per output: V for RNN-T, V + X for TDT.
    TransducerArrays a = test::transducer_arrays(d, 1, 0.0f);
    a.out_b = out_bias;
    return a;
}

// The joint passes each encoder frame through: E = J = N, identity projections, relu, so frame t
// is its own logits (token part, then duration part).
TransducerArrays frame_scripted_head(HeadDims d) {
    // The dimensions are changed on a copy, so callers must take E and the other sizes from the
    // returned arrays' dims and not from the HeadDims they passed in.
    d.E = d.J = d.N();
    d.activation = "relu";
    TransducerArrays a = test::transducer_arrays(d, 1, 0.0f);
    for (int i = 0; i < d.N(); ++i) {
        // Both matrices are stored row by row, so i * width + i is the diagonal. The relu between
        // them leaves the scripted values alone because they are 0 or 5, never negative.
        a.enc_w[static_cast<size_t>(i) * d.E + i] = 1.0f;
        a.out_w[static_cast<size_t>(i) * d.J + i] = 1.0f;
    }
    return a;
}

// One encoder frame scoring `token` (the blank included) and, for TDT, duration index `dur`.
std::vector<float> script_frame(const HeadDims & d, int token, int dur = -1) {
    // With V = 7, token 3 and duration index 2 set elements 3 and 9. `dur` is an index into the
    // duration list, not a number of frames; -1 leaves the duration part out, as RNN-T needs.
    std::vector<float> f(static_cast<size_t>(d.N()), 0.0f);
    f[token] = 5.0f;
    if (dur >= 0) f[d.V + dur] = 5.0f;
    return f;
}

std::vector<float> concat(const std::vector<std::vector<float>> & frames) {
    std::vector<float> all;
    for (const auto & f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// One minus the entropy of the token softmax divided by log V: 0 for a uniform distribution, close
// to 1 when one class takes nearly all. Only the first V logits count, so the duration logits may
// follow them. V must be at least 2, as log 1 would make the divisor zero.
float closed_form_confidence(const std::vector<float> & logits, int V) {
    double m = logits[0];
    for (int i = 0; i < V; ++i) m = std::max(m, static_cast<double>(logits[i]));
    double z = 0;
    // Subtracting the maximum first keeps exp at or below 1, so large logits cannot overflow.
    for (int i = 0; i < V; ++i) z += std::exp(logits[i] - m);
    double h = 0;
    for (int i = 0; i < V; ++i) {
        const double p = std::exp(logits[i] - m) / z;
        // The small constant keeps the logarithm finite when p underflows to 0.
        h -= p * std::log(p + 1e-10);
    }
    return static_cast<float>(1.0 - h / std::log(static_cast<double>(V)));
}

// With logits that never change, the whole result can be written down: TDT moves by the chosen
// duration, RNN-T fills each frame up to its symbol limit, and a winning blank gives no tokens.
TEST_F(TransducerDecodeTest, ConstantTokenAndAllBlank) {
    HeadDims d;
    d.X = 2;  // durations {1, 2}
    const int T = 6;
    const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 5, 1.0f);
    //                            tokens 0..5                blank  d=1  d=2
    const std::vector<float> token3 = {0.1f, 0.2f, 0.3f, 2.0f, 0.0f, -1.0f, 0.5f, 3.0f, 1.0f};
    const std::vector<float> blank = {0.1f, 0.2f, 0.3f, 0.0f, 0.0f, -1.0f, 4.0f, 3.0f, 1.0f};
    const float conf3 = closed_form_confidence(token3, d.V);

    std::vector<DecodedToken> tdt, rnnt;
    const HostDecoder tdt_dec = build(constant_head(d, token3), {fastconformer::kHeadTdt, {1, 2}, 10, false});
    ASSERT_EQ(decode_tdt(tdt_dec, enc.data(), T, d.E, 1, tdt), SORNAK_STATUS_OK);
    ASSERT_EQ(tdt.size(), static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) {
        EXPECT_EQ(tdt[t].id, 3);
        EXPECT_EQ(tdt[t].frame, t);
        EXPECT_EQ(tdt[t].duration, 1);
        EXPECT_NEAR(tdt[t].confidence, conf3, 1e-6f);
    }
    // RNN-T stays on a frame after a token: ten of them per frame.
    HeadDims dr = d;
    dr.X = 0;
    // Only the first V values are used, since an RNN-T head has no duration outputs.
    const HostDecoder rnnt_dec = build(constant_head(dr, std::vector<float>(token3.begin(), token3.begin() + dr.V)),
                                       {fastconformer::kHeadRnnt, {}, 10, false});
    ASSERT_EQ(decode_rnnt(rnnt_dec, enc.data(), T, d.E, 1, rnnt), SORNAK_STATUS_OK);
    // Six frames of ten tokens make 60; tokens 0 to 9 lie on frame 0 and token 10 opens frame 1.
    ASSERT_EQ(rnnt.size(), static_cast<size_t>(10 * T));
    EXPECT_EQ(rnnt[9].frame, 0);
    EXPECT_EQ(rnnt[10].frame, 1);
    EXPECT_EQ(rnnt.back().duration, 1);

    std::vector<DecodedToken> none;
    const HostDecoder blank_tdt = build(constant_head(d, blank), {fastconformer::kHeadTdt, {1, 2}, 10, false});
    EXPECT_EQ(decode_tdt(blank_tdt, enc.data(), T, d.E, 1, none), SORNAK_STATUS_OK);
    const HostDecoder blank_rnnt = build(constant_head(dr, std::vector<float>(blank.begin(), blank.begin() + dr.V)),
                                         {fastconformer::kHeadRnnt, {}, 10, false});
    EXPECT_EQ(decode_rnnt(blank_rnnt, enc.data(), T, d.E, 1, none), SORNAK_STATUS_OK);
    // Both decoders wrote to the same list, so one stray token from either would show here.
    EXPECT_TRUE(none.empty());
}

// Ties must be settled the same way each time for results to be repeatable: the first of the equal
// values wins, for tokens and durations separately.
TEST_F(TransducerDecodeTest, EqualLogitsPickTheLowestIndex) {
    HeadDims d;
    d.X = 2;
    const int T = 3;
    const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 6, 1.0f);
    // Every logit 0: token 0 and the first duration (1) win.
    std::vector<DecodedToken> tdt;
    const HostDecoder dec =
        build(constant_head(d, std::vector<float>(d.N(), 0.0f)), {fastconformer::kHeadTdt, {1, 3}, 10, false});
    ASSERT_EQ(decode_tdt(dec, enc.data(), T, d.E, 1, tdt), SORNAK_STATUS_OK);
    ASSERT_EQ(tdt.size(), 3u);
    for (int t = 0; t < T; ++t) {
        EXPECT_EQ(tdt[t].id, 0);
        EXPECT_EQ(tdt[t].duration, 1);
        EXPECT_NEAR(tdt[t].confidence, 0.0f, 1e-6f);  // uniform over V classes
    }
}

TEST_F(TransducerDecodeTest, FrameScriptedTdtPerFrameRules) {
    HeadDims d;
    d.X = 3;  // durations {0, 1, 2}
    const TransducerArrays a = frame_scripted_head(d);
    const HeadDims & s = a.dims;
    const int blank = s.V - 1;
    const std::vector<float> enc = concat({
        script_frame(s, 3, 2),      // 0: token 3, duration 2: skips frame 1
        script_frame(s, 5, 1),      // 1: never looked at
        script_frame(s, blank, 1),  // 2: blank, one frame on
        script_frame(s, 1, 0),      // 3: token 1, duration 0: repeats up to the symbol limit
        script_frame(s, blank, 0),  // 4: blank, duration 0: one frame on, charged to the limit
        script_frame(s, 4, 1),      // 5: token 4
    });
    const int T = 6;
    const HostDecoder dec = build(a, {fastconformer::kHeadTdt, {0, 1, 2}, 3, false});
    LogCapture log;
    std::vector<DecodedToken> got;
    ASSERT_EQ(decode_tdt(dec, enc.data(), T, s.E, 1, got), SORNAK_STATUS_OK);
    // The fields are id, confidence, frame and duration. The confidences are placeholders and are
    // not compared below.
    const std::vector<DecodedToken> want = {{3, 0, 0, 2}, {1, 0, 3, 0}, {1, 0, 3, 0}, {1, 0, 3, 0}, {4, 0, 5, 1}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << i;
    }
    // 1 + 1 + 3 tokens on frame 3 + the duration-0 blank charged as 3 steps + 1.
    EXPECT_EQ(logged_steps(log, "decoder: "), 9);

    // The same frames with the budget counted over the utterance: 3 x 6 = 18 steps, the last 16
    // of them stuck on frame 3.
    const HostDecoder global = build(a, {fastconformer::kHeadTdt, {0, 1, 2}, 3, true});
    // Emptied so that the count below covers the second decode alone.
    got.clear();
    ASSERT_EQ(decode_tdt(global, enc.data(), T, s.E, 1, got), SORNAK_STATUS_OK);
    // Step 1 emits token 3, step 2 is the blank on frame 2, and the remaining 16 steps each emit
    // token 1 on frame 3: 1 + 16 = 17 tokens. Running out of this budget is a normal end, so the
    // status stays OK and frames 4 and 5 are not reached.
    ASSERT_EQ(got.size(), 17u);
    EXPECT_EQ(got.back().frame, 3);
    EXPECT_EQ(got.back().duration, 0);
    EXPECT_EQ(logged_steps(log, "decoder: "), 18);
}

TEST_F(TransducerDecodeTest, GlobalBudgetBlankOfDurationZeroMovesOn) {
    HeadDims d;
    d.X = 2;  // durations {0, 3}
    const TransducerArrays a = frame_scripted_head(d);
    const HeadDims & s = a.dims;
    const int blank = s.V - 1;
    const std::vector<float> enc = concat({script_frame(s, blank, 0), script_frame(s, 2, 1), script_frame(s, 0, 0),
                                           script_frame(s, 0, 0), script_frame(s, 0, 0)});
    // blank/0 -> frame 1; token 2 / 3 -> frame 4; token 0 / 0 stays until the budget (2 x 5) ends.
    const HostDecoder dec = build(a, {fastconformer::kHeadTdt, {0, 3}, 2, true});
    std::vector<DecodedToken> got;
    ASSERT_EQ(decode_tdt(dec, enc.data(), 5, s.E, 1, got), SORNAK_STATUS_OK);
    // One step for the blank and one for token 2 leave 8 of the 10 steps for token 0, which makes
    // 9 tokens. If the blank of duration 0 did not move on, the decode would spend its budget on
    // frame 0 and return none.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0].id, 2);
    EXPECT_EQ(got[0].frame, 1);
    EXPECT_EQ(got[0].duration, 3);
    EXPECT_EQ(got[1].frame, 4);
    EXPECT_EQ(got.back().frame, 4);
}

// A file's duration may be any non-negative int32: one that reaches past the last frame ends the
// decode there, and the frame index never wraps round into the encoder output. The token keeps
// the duration the model chose.
TEST_F(TransducerDecodeTest, DurationPastTheLastFrameEndsTheUtterance) {
    HeadDims d;
    d.X = 2;  // durations {1, INT32_MAX}
    const TransducerArrays a = frame_scripted_head(d);
    const HeadDims & s = a.dims;
    const int blank = s.V - 1;
    const std::vector<float> enc =
        concat({script_frame(s, 3, 0), script_frame(s, 5, 1), script_frame(s, blank, 0), script_frame(s, 2, 0)});
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global ? "global budget" : "per-frame budget");
        // The second duration is taken on frame 1, where 1 + INT32_MAX no longer fits 32 bits.
        // Both budget modes are run because each must stop at the end of the frames by itself.
        const HostDecoder dec = build(a, {fastconformer::kHeadTdt, {1, INT32_MAX}, 3, global});
        std::vector<DecodedToken> got;
        ASSERT_EQ(decode_tdt(dec, enc.data(), 4, s.E, 1, got), SORNAK_STATUS_OK);
        // Frame 3 is scripted to emit token 2, so a third token would mean that the decode went on
        // after the long jump.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].id, 3);
        EXPECT_EQ(got[0].frame, 0);
        EXPECT_EQ(got[0].duration, 1);
        EXPECT_EQ(got[1].id, 5);
        EXPECT_EQ(got[1].frame, 1);
        EXPECT_EQ(got[1].duration, INT32_MAX);
    }
}

// A one-layer LSTM that remembers only the last token, and a joint that maps it to its successor:
// start -> 0 -> 1 -> 2 -> blank. The blank's predictor output is then reused on every frame.
TransducerArrays successor_chain_head(int n_durations) {
    HeadDims d;
    d.V = 5;  // tokens 0..3, blank 4
    d.H = 4;
    d.L = 1;
    d.X = n_durations;
    d.J = d.N();
    d.activation = "relu";
    TransducerArrays a = test::transducer_arrays(d, 1, 0.0f);
    const int H = d.H;
    // Token v sets input v alone to 4, so g is tanh(4), about 1, in that one cell. With the input
    // gate open and the forget gate closed the cell holds just this value, and the output is about
    // tanh(1) = 0.76 at position v and 0 elsewhere.
    for (int v = 0; v < 4; ++v) a.embed[static_cast<size_t>(v) * H + v] = 4.0f;
    for (int k = 0; k < H; ++k) {
        a.layers[0].wx[static_cast<size_t>(2 * H + k) * H + k] = 1.0f;  // g = tanh(x)
        a.layers[0].bias[k] = 20.0f;                                    // input gate open
        a.layers[0].bias[H + k] = -20.0f;                               // forget gate closed
        a.layers[0].bias[3 * H + k] = 20.0f;                            // output gate open
    }
    // Tokens 0, 1 and 2 lead to 1, 2 and the blank (4). The weight of 10 turns 0.76 into about 7.6
    // at the successor, which beats the constant 3 that favours token 0. A blank does not update
    // the LSTM, so once reached it wins on every later frame too.
    const int successor[3] = {1, 2, 4};
    for (int v = 0; v < 3; ++v) a.pred_w[static_cast<size_t>(successor[v]) * H + v] = 10.0f;
    a.pred_b[0] = 3.0f;                         // with no history, token 0
    if (n_durations > 0) a.pred_b[d.V] = 1.0f;  // duration index 0 always
    for (int i = 0; i < d.N(); ++i) a.out_w[static_cast<size_t>(i) * d.J + i] = 1.0f;
    return a;
}

TEST_F(TransducerDecodeTest, PredictorScriptedSequence) {
    const int T = 4;
    // The encoder weights of this head are zero, so the frames only set how long the decode runs.
    // E keeps its default, which is why the default dimensions can be used for the width.
    const std::vector<float> enc(static_cast<size_t>(T) * HeadDims{}.E, 0.0f);
    {
        const TransducerArrays a = successor_chain_head(0);
        const HostDecoder dec = build(a, {fastconformer::kHeadRnnt, {}, 10, false});
        std::vector<DecodedToken> got;
        ASSERT_EQ(decode_rnnt(dec, enc.data(), T, a.dims.E, 1, got), SORNAK_STATUS_OK);
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].id, i);
            EXPECT_EQ(got[i].frame, 0);
        }
    }
    {
        // TDT with durations {0, 1} and duration 0 always chosen: the chain on frame 0, then a
        // duration-0 blank on every frame, each charged up to the symbol limit: 10 steps a frame.
        const TransducerArrays a = successor_chain_head(2);
        const HostDecoder dec = build(a, {fastconformer::kHeadTdt, {0, 1}, 10, false});
        LogCapture log;
        std::vector<DecodedToken> got;
        ASSERT_EQ(decode_tdt(dec, enc.data(), T, a.dims.E, 1, got), SORNAK_STATUS_OK);
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].id, i);
            EXPECT_EQ(got[i].frame, 0);
            EXPECT_EQ(got[i].duration, 0);
        }
        // On frame 0 the three tokens take 3 steps and the blank is charged the other 7; each
        // later frame is charged 10 for its blank. Four frames make 40.
        EXPECT_EQ(logged_steps(log, "decoder: "), 10 * T);
    }
}

// A head that never leaves its frame must end in an error and not in an endless loop. A symbol
// limit of 0 means no limit, which leaves the step cap, 16 * 3 + 1024 = 1072 here, as the only way
// out.
TEST_F(TransducerDecodeTest, StepCap) {
    HeadDims d;
    d.X = 2;
    const int T = 3;
    const int64_t cap = 16 * T + 1024;
    const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 7, 1.0f);
    // Blank with duration 0 and no symbol limit: the frame never advances.
    std::vector<float> blank0(d.N(), 0.0f);
    blank0[d.V - 1] = 2.0f;
    // Index V is the first duration, 0, so each step picks the blank and stays where it is.
    blank0[d.V] = 2.0f;
    {
        const HostDecoder dec = build(constant_head(d, blank0), {fastconformer::kHeadTdt, {0, 1}, 0, false});
        LogCapture log;
        std::vector<DecodedToken> got;
        EXPECT_EQ(decode_tdt(dec, enc.data(), T, d.E, 1, got), SORNAK_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.contains("parakeet decoder: hit iteration cap (" + std::to_string(cap) +
                                 ") — pathological logits or loop bug"));
        // The step line is logged on the failing path too, and its count stops exactly at the cap.
        EXPECT_EQ(logged_steps(log, "decoder: "), cap);
        EXPECT_TRUE(got.empty());
    }
    // Tokens and no symbol limit: RNN-T never leaves frame 0.
    HeadDims dr = d;
    dr.X = 0;
    std::vector<float> token2(dr.V, 0.0f);
    token2[2] = 1.0f;
    const HostDecoder rnnt = build(constant_head(dr, token2), {fastconformer::kHeadRnnt, {}, 0, false});
    {
        LogCapture log;
        std::vector<DecodedToken> got;
        EXPECT_EQ(decode_rnnt(rnnt, enc.data(), T, d.E, 1, got), SORNAK_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.contains("parakeet decoder (rnnt): hit iteration cap (" + std::to_string(cap) + ")"));
        EXPECT_EQ(got.size(), static_cast<size_t>(cap));  // appended tokens stay
    }
    {
        LogCapture log;
        LstmState state;
        // The state is given the model's shape so that it is accepted as a carry, and one value is
        // marked to show whether the decode writes to it.
        state.reset(dr.L, dr.H);
        state.h[0][0] = 0.5f;
        int32_t last = 1;
        std::vector<DecodedToken> got;
        EXPECT_EQ(decode_rnnt_stream(rnnt, enc.data(), T, d.E, state, last, 0, 1, got), SORNAK_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.contains("parakeet decoder (rnnt-stream): hit iteration cap (" + std::to_string(cap) + ")"));
        // A failed piece leaves the carried state and last token as they were before the call,
        // although the tokens it emitted, one per step, stay in the list.
        EXPECT_EQ(last, 1);
        EXPECT_EQ(state.h[0][0], 0.5f);
        EXPECT_EQ(got.size(), static_cast<size_t>(cap));
    }
}

TEST_F(TransducerDecodeTest, StreamAllBlankPieceKeepsItsCarry) {
    HeadDims d;
    const TransducerArrays a = frame_scripted_head(d);
    const HeadDims & s = a.dims;
    const HostDecoder dec = build(a, {fastconformer::kHeadRnnt, {}, 10, false});
    const std::vector<float> enc = concat({script_frame(s, s.V - 1), script_frame(s, s.V - 1)});
    LstmState state;
    state.reset(s.L, s.H);
    // A mark in the second layer's cell state. The comparisons below are exact, so the carry has
    // to come back bit for bit and not merely close.
    state.c[1][2] = -0.25f;
    const LstmState before = state;
    int32_t last = 4;
    std::vector<DecodedToken> got;
    ASSERT_EQ(decode_rnnt_stream(dec, enc.data(), 2, s.E, state, last, 50, 1, got), SORNAK_STATUS_OK);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(last, 4);
    EXPECT_EQ(state.h, before.h);
    EXPECT_EQ(state.c, before.c);

    // A carried state of another shape starts over: zeros and no last token.
    const std::vector<float> token1 = script_frame(s, 1);
    LstmState odd;
    // One layer where the model has more, so the shape check must reject this state and, with it,
    // the last token 3.
    odd.reset(1, s.H);
    int32_t odd_last = 3;
    std::vector<DecodedToken> fresh, restarted;
    LstmState zero;
    zero.reset(s.L, s.H);
    int32_t none = -1;
    ASSERT_EQ(decode_rnnt_stream(dec, token1.data(), 1, s.E, zero, none, 0, 1, fresh), SORNAK_STATUS_OK);
    ASSERT_EQ(decode_rnnt_stream(dec, token1.data(), 1, s.E, odd, odd_last, 0, 1, restarted), SORNAK_STATUS_OK);
    // A tolerance of 0, because both calls should start from the same zeros and run the same
    // computation.
    expect_same_tokens(restarted, fresh, 0.0f, "restarted");
    EXPECT_EQ(odd_last, 1);
    // The state is reshaped in place, so the caller can carry it straight into the next piece.
    EXPECT_TRUE(odd.has_shape(s.L, s.H));
}

TEST_F(TransducerDecodeTest, ArgumentAndHeadErrors) {
    HeadDims d;
    d.X = 1;
    const HostDecoder tdt = build(test::transducer_arrays(d, 3, 1.0f), {fastconformer::kHeadTdt, {1}, 10, false});
    HeadDims dr;
    const HostDecoder rnnt = build(test::transducer_arrays(dr, 4, 1.0f), {fastconformer::kHeadRnnt, {}, 10, false});
    const std::vector<float> enc(64, 0.0f);
    std::vector<DecodedToken> out;
    LstmState state;
    int32_t last = -1;

    struct Case {
        const char * what;
        // The call is wrapped so that it runs inside the loop, after that case's LogCapture
        // exists; called while the table is built, its messages would be missed.
        std::function<sornak_status()> call;
        sornak_status status;
        const char * message;  // null: nothing logged
    };
    const std::vector<Case> cases = {
        {"null frames", [&] { return decode_tdt(tdt, nullptr, 2, d.E, 1, out); }, SORNAK_STATUS_INVALID_ARGUMENT,
         nullptr},
        {"no frames", [&] { return decode_rnnt(rnnt, enc.data(), 0, dr.E, 1, out); }, SORNAK_STATUS_INVALID_ARGUMENT,
         nullptr},
        {"no width", [&] { return decode_rnnt_stream(rnnt, enc.data(), 2, 0, state, last, 0, 1, out); },
         SORNAK_STATUS_INVALID_ARGUMENT, nullptr},
        {"tdt width", [&] { return decode_tdt(tdt, enc.data(), 2, d.E + 1, 1, out); }, SORNAK_STATUS_INVALID_ARGUMENT,
         "parakeet decoder: enc d_model mismatch (got 7, expected 6)"},
        {"rnnt width", [&] { return decode_rnnt(rnnt, enc.data(), 2, 3, 1, out); }, SORNAK_STATUS_INVALID_ARGUMENT,
         "parakeet decoder (rnnt): enc d_model mismatch (got 3, expected 6)"},
        {"stream width", [&] { return decode_rnnt_stream(rnnt, enc.data(), 2, 5, state, last, 0, 1, out); },
         SORNAK_STATUS_INVALID_ARGUMENT, "parakeet decoder (rnnt-stream): enc d_model mismatch (got 5, expected 6)"},
        {"stream on tdt (width checked after)",
         [&] { return decode_rnnt_stream(tdt, enc.data(), 2, 5, state, last, 0, 1, out); },
         SORNAK_STATUS_NOT_IMPLEMENTED,
         "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T"},
    };
    for (const Case & c : cases) {
        LogCapture log;
        EXPECT_EQ(c.call(), c.status) << c.what;
        if (c.message)
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        else
            EXPECT_TRUE(log.lines.empty()) << c.what;
    }
    // The list is shared by all cases, so this shows that no refused call appended anything.
    EXPECT_TRUE(out.empty());

    // Weights never placed (a failed load): the graphs cannot be built.
    HostDecoder unbuilt;
    // The sizes agree with each other and with the call: 3 classes times 4 hidden values give the
    // 12 embedding floats, and the encoder width is the 2 passed below. The argument checks
    // therefore pass and the failure comes from building the graph.
    unbuilt.head_kind = fastconformer::kHeadRnnt;
    unbuilt.predictor.hidden = 4;
    unbuilt.predictor.vocab = 3;
    unbuilt.predictor.embed.assign(12, 0.0f);
    unbuilt.joint.enc_width = 2;
    unbuilt.joint.pred_hidden = 4;
    unbuilt.joint.n_out = 3;
    unbuilt.blank = 2;
    LogCapture log;
    EXPECT_EQ(decode_rnnt(unbuilt, enc.data(), 2, 2, 1, out), SORNAK_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("parakeet decoder: ggml decode graph build failed"));
}

}  // namespace
}  // namespace sornak::parakeet
