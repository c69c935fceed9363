// The host decoders' building blocks: confidence, weight reading, and one predictor, joint and
// projection step checked against numpy written from the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "arch/parakeet/decoder_fixture.h"
#include "arch/parakeet/decoder_reference.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "arch/parakeet/tensor_read.h"
#include "support/numpy_ref.h"

namespace sornak::parakeet {
namespace {

using test::Array;
using test::HeadDims;
using test::LogCapture;

// The confidence is one minus the entropy of the softmax divided by its largest possible value, ln
// V. Sixteen equal logits have entropy ln 16 and give 0; one dominant logit has entropy near 0 and
// gives 1.
TEST(EntropyConfidenceTest, ClosedForms) {
    std::vector<float> scratch;
    const std::vector<float> uniform(16, 0.25f);
    EXPECT_NEAR(entropy_confidence(uniform.data(), 16, scratch), 0.0f, 1e-6f);
    std::vector<float> one_hot(16, 0.0f);
    // exp(-200) is far below the smallest float, so the other fifteen probabilities can underflow
    // to zero; the result must still be 1 and not a NaN from 0 * log 0.
    one_hot[5] = 200.0f;
    EXPECT_NEAR(entropy_confidence(one_hot.data(), 16, scratch), 1.0f, 1e-6f);
    // With a single class ln V is 0 and the quotient is undefined; the expected answer is exactly
    // 1.
    const float single = 3.0f;
    EXPECT_EQ(entropy_confidence(&single, 1, scratch), 1.0f);

    // Two classes with probabilities p and 1 - p: 1 - H2(p) / ln 2.
    for (const float gap : {0.0f, 0.5f, 2.0f, 7.0f}) {
        const float logits[2] = {gap, 0.0f};
        // For a gap of 2, p is 0.881 and h is 0.365, so the expected confidence is 1 - 0.365 /
        // 0.693 = 0.473. A gap of 0 gives p = 0.5 and confidence 0.
        const double p = 1.0 / (1.0 + std::exp(-static_cast<double>(gap)));
        const double h = -(p * std::log(p) + (1 - p) * std::log(1 - p));
        EXPECT_NEAR(entropy_confidence(logits, 2, scratch), 1.0 - h / std::log(2.0), 1e-6) << gap;
    }
    // A common shift changes nothing; only the first V logits count.
    const std::vector<float> logits = test::uniform_values(9, 3, 4.0f);
    std::vector<float> shifted = logits;
    for (float & x : shifted) x -= 100.0f;
    // As a tenth logit, 1e6 would take the whole softmax if it were read; both calls pass a count
    // of 9.
    shifted.push_back(1e6f);
    EXPECT_NEAR(entropy_confidence(logits.data(), 9, scratch), entropy_confidence(shifted.data(), 9, scratch), 1e-6f);
}

class DecoderPartsTest : public ::testing::Test {
  protected:
    // BackendTensor allocates from the CPU device, so a missing device ends the test here, before
    // its body runs.
    void SetUp() override {
        test::register_test_backends();
        ASSERT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
    }
};

TEST_F(DecoderPartsTest, ReadTensorToF32) {
    const std::vector<float> values = test::uniform_values(64 * 3, 9, 2.0f);
    struct Case {
        ggml_type type;
        float atol;  // against the original values
    };
    // F32 must come back exactly. Below 2 the F16 step is at most 2^-10, about 0.001. A Q8_0
    // block's step is its largest magnitude over 127, so 2 / 127 allows one whole step where
    // rounding costs about half.
    for (const Case & c : {Case{GGML_TYPE_F32, 0.0f}, Case{GGML_TYPE_F16, 2e-3f}, Case{GGML_TYPE_Q8_0, 2.0f / 127}}) {
        const test::BackendTensor t(c.type, 64, 3, values);
        std::vector<float> out;
        ASSERT_TRUE(read_tensor_to_f32(t.get(), out)) << ggml_type_name(c.type);
        test::expect_close(out, values, c.atol, 0.0f, ggml_type_name(c.type));
    }

    LogCapture log;
    std::vector<float> out;
    EXPECT_FALSE(read_tensor_to_f32(nullptr, out));
    EXPECT_TRUE(log.contains("parakeet decoder: read_tensor_to_f32: null tensor"));
    // This context allocates tensor data itself (no_alloc is false), so the extra 64 bytes hold
    // the four int32 values and their padding.
    ggml_init_params params{ggml_tensor_overhead() + 64, nullptr, false};
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor * ints = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 4);
    ggml_set_name(ints, "ints");
    EXPECT_FALSE(read_tensor_to_f32(ints, out));
    EXPECT_TRUE(log.contains("parakeet decoder: tensor \"ints\" type i32 has no to_float"));
}

TEST_F(DecoderPartsTest, StepsMatchReference) {
    HeadDims d;
    d.L = 2;
    // Two extra joint outputs match the two durations {0, 1} given to the decoder below, which
    // makes 7 + 2 = 9 logits.
    d.X = 2;
    for (const char * act : {"relu", "sigmoid", "tanh"}) {
        d.activation = act;
        const test::TransducerArrays a = test::transducer_arrays(d, 51, 1.0f);
        HostDecoder dec;
        ASSERT_TRUE(test::make_transducer_decoder(dec, a, {fastconformer::kHeadTdt, {0, 1}, 10, false}));
        EXPECT_TRUE(dec.joint.enc_w_host.empty() && dec.joint.out_b_host.empty()) << "host copies released";

        PredictorGraph pg;
        ASSERT_TRUE(build_predictor_graph(pg, dec.predictor, 2));
        JointGraph jg;
        // The joint graph and the encoder projection take their back end and thread count from the
        // predictor graph, which therefore has to be built first.
        ASSERT_TRUE(build_joint_graph(jg, dec.joint, pg.backend.get(), pg.threads));

        const int T = 3;
        const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 52, 1.0f);
        std::vector<float> proj;
        ASSERT_TRUE(project_encoder(dec.joint, pg.backend.get(), pg.threads, enc.data(), T, d.E, proj));

        LstmState in, out;
        // Each layer's h and c get values from their own seed, so swapping two layers, or h with
        // c, would change the results.
        in.reset(d.L, d.H);
        for (int l = 0; l < d.L; ++l) {
            in.h[l] = test::uniform_values(d.H, 60 + l, 1.0f);
            in.c[l] = test::uniform_values(d.H, 70 + l, 1.0f);
        }
        std::vector<float> embed;
        const float * g = predictor_step(dec.predictor, pg, 4, in, out, embed);
        ASSERT_NE(g, nullptr);
        std::vector<float> logits;
        // Frame 2 starts 2 * 8 = 16 floats into the projection; the reference takes the same frame
        // as proj[2].
        ASSERT_TRUE(joint_step(dec.joint, jg, proj.data() + static_cast<size_t>(2) * d.J, g, logits));

        std::map<std::string, Array> inputs = test::transducer_ref_inputs(a, enc, T);
        for (int l = 0; l < d.L; ++l) {
            inputs["h" + std::to_string(l)] = {{d.H}, in.h[l]};
            inputs["c" + std::to_string(l)] = {{d.H}, in.c[l]};
        }
        const auto r = test::run_numpy(std::string("m = ref.Transducer(inputs, 2, '") + act +
                                           "')\n"
                                           "nh, nc = m.predict(4, [inputs['h0'], inputs['h1']], "
                                           "[inputs['c0'], inputs['c1']])\n"
                                           "proj = m.project(inputs['enc'])\n"
                                           "outputs['proj'] = proj\n"
                                           "outputs['h0'], outputs['h1'], outputs['c0'], outputs['c1'] = "
                                           "nh[0], nh[1], nc[0], nc[1]\n"
                                           "outputs['logits'] = m.joint(proj[2], nh[1])",
                                       inputs, test::kDecoderRef);
        test::expect_close(proj, r.at("proj").data, 1e-5f, 1e-5f, "projection");
        test::expect_close(out.h[0], r.at("h0").data, 1e-5f, 0.0f, "h0");
        test::expect_close(out.h[1], r.at("h1").data, 1e-5f, 0.0f, "h1");
        test::expect_close(out.c[0], r.at("c0").data, 1e-5f, 0.0f, "c0");
        test::expect_close(out.c[1], r.at("c1").data, 1e-5f, 0.0f, "c1");
        test::expect_close(logits, r.at("logits").data, 1e-5f, 1e-5f, std::string("logits ") + act);
        // The step returns a pointer into the new state's top layer, not a copy, so g is valid
        // only while out is alive and unchanged. The next step writes to out again.
        EXPECT_EQ(g, out.h[1].data());
        // Token 4 selects elements 20 to 24 of the embedding, as its rows are 5 wide.
        EXPECT_EQ(embed, std::vector<float>(a.embed.begin() + 4 * d.H, a.embed.begin() + 5 * d.H));

        // No history: a zero input vector.
        ASSERT_NE(predictor_step(dec.predictor, pg, -1, in, out, embed), nullptr);
        EXPECT_EQ(embed, std::vector<float>(d.H, 0.0f));
    }
}

TEST_F(DecoderPartsTest, QuantisedJointOutputIsConverted) {
    HeadDims d;
    d.J = 32;  // one Q8_0 block per row
    const test::TransducerArrays a = test::transducer_arrays(d, 81, 1.0f);
    HostDecoder f32, q8;
    ASSERT_TRUE(test::make_transducer_decoder(f32, a, {fastconformer::kHeadRnnt, {}, 10, false, GGML_TYPE_F32}));
    ASSERT_TRUE(test::make_transducer_decoder(q8, a, {fastconformer::kHeadRnnt, {}, 10, false, GGML_TYPE_Q8_0}));
    // The stored type stops mattering once the weights are built: the joint multiplies in F32, and
    // only the rounding of the Q8_0 values remains.
    ASSERT_EQ(q8.joint.out_w->type, GGML_TYPE_F32);

    std::vector<std::vector<float>> logits;
    for (HostDecoder * dec : {&f32, &q8}) {
        PredictorGraph pg;
        JointGraph jg;
        ASSERT_TRUE(build_predictor_graph(pg, dec->predictor, 1));
        ASSERT_TRUE(build_joint_graph(jg, dec->joint, pg.backend.get(), pg.threads));
        // Fixed seeds give both decoders the same frame and predictor output, so any difference in
        // the logits comes from the output matrix.
        const std::vector<float> frame = test::uniform_values(d.J, 82, 1.0f);
        const std::vector<float> pred = test::uniform_values(d.H, 83, 1.0f);
        logits.emplace_back();
        ASSERT_TRUE(joint_step(dec->joint, jg, frame.data(), pred.data(), logits.back()));
    }
    // Q8_0 keeps each weight within 1/127 of its block's largest (here < 1): 32 terms of |a| < 1.
    test::expect_close(logits[1], logits[0], 32.0f / 127.0f / 2.0f, 0.0f, "q8_0");
}

TEST_F(DecoderPartsTest, JointWeightsRefuseAWrongOutputShape) {
    HeadDims d;
    const test::TransducerArrays a = test::transducer_arrays(d, 91, 1.0f);
    HostDecoder dec;
    dec.joint.enc_width = d.E;
    dec.joint.pred_hidden = d.H;
    dec.joint.hidden = d.J;
    dec.joint.n_out = d.N();
    dec.joint.activation = "tanh";
    dec.joint.enc_w_host = a.enc_w;
    dec.joint.enc_b_host = a.enc_b;
    dec.joint.pred_w_host = a.pred_w;
    dec.joint.pred_b_host = a.pred_b;
    dec.joint.out_b_host = a.out_b;
    // The fields are filled by hand because make_transducer_decoder always shapes this tensor
    // correctly. The swap gives 7 x 8 instead of 8 x 7: the same 56 values, so only a check of the
    // shape can notice it.
    const test::BackendTensor transposed(GGML_TYPE_F32, d.N(), d.J, a.out_w);
    EXPECT_FALSE(build_joint_weights(dec.joint, transposed.get()));
    // A refused build must leave nothing half made: neither a buffer nor a back end, and the ready
    // flag still false.
    EXPECT_FALSE(dec.joint.ready);
    EXPECT_EQ(dec.joint.buffer, nullptr);
    EXPECT_EQ(dec.joint.backend, nullptr);
}

}  // namespace
}  // namespace sornak::parakeet
