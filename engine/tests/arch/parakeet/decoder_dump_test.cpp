// The decoders' debug dumps: what they write, and that dumping changes no decision.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/decoder_dump.h"
#include "arch/parakeet/decoder_fixture.h"

namespace sornak::parakeet {
namespace {

struct Dumped {
    std::string name, kind;
    std::vector<int64_t> shape;
    std::vector<float> data;
};
std::vector<Dumped> g_dumped;

// Routes the decoders' dumps into g_dumped while it lives.
class DumpRecorder {
  public:
    DumpRecorder() {
        g_dumped.clear();
        DecoderDumpSink sink;
        sink.enabled = [] { return true; };
        sink.host_f32 = [](const char * name, const float * data, int64_t count, const int64_t * shape, int n_dims,
                           const char * kind) {
            g_dumped.push_back(
                {name, kind, std::vector<int64_t>(shape, shape + n_dims), std::vector<float>(data, data + count)});
        };
        set_decoder_dump_sink(sink);
    }
    ~DumpRecorder() { set_decoder_dump_sink({}); }
};

double sum_of_exp(const std::vector<float> & logp) {
    double s = 0;
    for (float x : logp) s += std::exp(static_cast<double>(x));
    return s;
}

TEST(DecoderDumpTest, TransducerFirstStepAndUnchangedDecisions) {
    ASSERT_TRUE(test::ensure_cpu_backend());
    test::HeadDims d;
    d.X = 3;
    test::TransducerArrays a = test::transducer_arrays(d, 61, 1.0f);
    for (float & x : a.pred_w) x *= 4.0f;
    HostDecoder dec;
    ASSERT_TRUE(test::make_transducer_decoder(dec, a, {kHeadTdt, {0, 1, 2}, 4, false}));
    const int T = 16;
    const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 62, 2.0f);

    std::vector<DecodedToken> plain, dumped;
    ASSERT_EQ(decode_tdt(dec, enc.data(), T, d.E, 1, plain), SORNAK_STATUS_OK);
    ASSERT_FALSE(plain.empty());
    {
        DumpRecorder recorder;
        ASSERT_EQ(decode_tdt(dec, enc.data(), T, d.E, 1, dumped), SORNAK_STATUS_OK);
    }
    ASSERT_EQ(dumped.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(dumped[i].id, plain[i].id);
        EXPECT_EQ(dumped[i].frame, plain[i].frame);
        EXPECT_EQ(dumped[i].duration, plain[i].duration);
        EXPECT_NEAR(dumped[i].confidence, plain[i].confidence, 1e-6f);
    }

    const std::vector<std::pair<std::string, std::string>> want = {
        {"dec.embed.0", "decoder.embed"},   {"dec.lstm.0.h.0", "decoder.lstm"}, {"dec.lstm.0.c.0", "decoder.lstm"},
        {"dec.lstm.1.h.0", "decoder.lstm"}, {"dec.lstm.1.c.0", "decoder.lstm"}, {"dec.joint.0", "decoder.joint"}};
    ASSERT_EQ(g_dumped.size(), want.size()) << "first step only";
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(g_dumped[i].name, want[i].first);
        EXPECT_EQ(g_dumped[i].kind, want[i].second);
        const int64_t n = i + 1 == want.size() ? d.N() : d.H;
        EXPECT_EQ(g_dumped[i].shape, std::vector<int64_t>{n});
    }
    EXPECT_EQ(g_dumped[0].data, std::vector<float>(d.H, 0.0f)) << "no history: zero input";
    EXPECT_NEAR(sum_of_exp(g_dumped.back().data), 1.0, 1e-5) << "joint dumped as log-probabilities";

    // Stream pieces dump nothing.
    HostDecoder rnnt;
    test::HeadDims dr;
    ASSERT_TRUE(test::make_transducer_decoder(rnnt, test::transducer_arrays(dr, 63, 1.0f), {kHeadRnnt, {}, 10, false}));
    DumpRecorder recorder;
    LstmState state;
    int32_t last = -1;
    std::vector<DecodedToken> out;
    ASSERT_EQ(decode_rnnt_stream(rnnt, enc.data(), T, dr.E, state, last, 0, 1, out), SORNAK_STATUS_OK);
    EXPECT_TRUE(g_dumped.empty());
}

TEST(DecoderDumpTest, CtcLogProbabilities) {
    const int C = 5, W = 3, T = 4;
    HostDecoder dec;
    test::make_ctc_decoder(dec, C, W, test::uniform_values(C * W, 64, 1.0f), test::uniform_values(C, 65, 1.0f));
    const std::vector<float> enc = test::uniform_values(T * W, 66, 1.0f);
    DumpRecorder recorder;
    std::vector<DecodedToken> out;
    ASSERT_EQ(decode_ctc(dec, enc.data(), T, W, 1, out), SORNAK_STATUS_OK);
    ASSERT_EQ(g_dumped.size(), 2u);
    EXPECT_EQ(g_dumped[0].name, "dec.ctc.logprobs.0");
    EXPECT_EQ(g_dumped[0].kind, "decoder.ctc.logprobs.0");
    EXPECT_EQ(g_dumped[0].shape, std::vector<int64_t>{C});
    EXPECT_NEAR(sum_of_exp(g_dumped[0].data), 1.0, 1e-5);
    EXPECT_EQ(g_dumped[1].name, "dec.ctc.logprobs");
    EXPECT_EQ(g_dumped[1].kind, "decoder.ctc.logprobs");
    EXPECT_EQ(g_dumped[1].shape, (std::vector<int64_t>{T, C}));
    EXPECT_EQ(std::vector<float>(g_dumped[1].data.begin(), g_dumped[1].data.begin() + C), g_dumped[0].data);
}

}  // namespace
}  // namespace sornak::parakeet
