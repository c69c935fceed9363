// The decoders' debug dumps under SORNAK_DUMP_DIR (read once per process, so each case runs in a
// child process): what they write, and that dumping changes no decision.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/parakeet/decoder_fixture.h"
#include "debug/dump.h"
#include "support/backend.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"

namespace sornak::parakeet {
namespace {

// Gives 1 when the values are normalised log-probabilities. Summing in double keeps rounding well
// below the 1e-5 tolerance the tests use.
double sum_of_exp(const std::vector<float> & logp) {
    double s = 0;
    for (float x : logp) s += std::exp(static_cast<double>(x));
    return s;
}

// Ids, frames and durations must match exactly, and confidences within 1e-6. The size check comes
// first because the loop indexes both vectors by the length of a.
bool same_decisions(const std::vector<DecodedToken> & a, const std::vector<DecodedToken> & b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].frame != b[i].frame || a[i].duration != b[i].duration ||
            std::fabs(a[i].confidence - b[i].confidence) > 1e-6f)
            return false;
    return true;
}

// Exit codes of the children.
enum : int { kOk = 0, kNoCpu = 2, kDecodeFailed = 3, kDecisionsDiffer = 4, kNothingEmitted = 5 };

TEST(DecoderDumpTest, TransducerFirstStepAndUnchangedDecisions) {
    test::TempDir dir;
    // X is 3 to agree with the three durations {0, 1, 2} given to the decoder below.
    const test::HeadDims d = [] {
        test::HeadDims h;
        h.X = 3;
        return h;
    }();
    // The child reports through its exit code: each early return names the step that failed, and
    // the parent checks the code before it looks at the files.
    const auto r = test::run_isolated({{"SORNAK_DUMP_DIR", dir.path().string()}}, [&] {
        test::register_test_backends();
        if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) return kNoCpu;
        test::TransducerArrays a = test::transducer_arrays(d, 61, 1.0f);
        for (float & x : a.pred_w) x *= 4.0f;
        HostDecoder dec;
        if (!test::make_transducer_decoder(dec, a, {fastconformer::kHeadTdt, {0, 1, 2}, 4, false}))
            return kDecodeFailed;
        const int T = 16;
        const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * d.E, 62, 2.0f);
        std::vector<DecodedToken> plain, dumped;
        // This decode must come before dump_init, as it is the baseline without dumping. Calling
        // dump_init first would compare two dumping runs and prove nothing about the effect of
        // dumps.
        if (decode_tdt(dec, enc.data(), T, d.E, 1, plain) != SORNAK_STATUS_OK) return kDecodeFailed;
        // Two empty results would count as equal, so a run that emits nothing is reported as its
        // own failure.
        if (plain.empty()) return kNothingEmitted;
        dump_init();  // dumping starts here
        if (decode_tdt(dec, enc.data(), T, d.E, 1, dumped) != SORNAK_STATUS_OK) return kDecodeFailed;
        return same_decisions(plain, dumped) ? kOk : kDecisionsDiffer;
    });
    ASSERT_EQ(r.exit_code, kOk) << r.output;

    struct Want {
        const char * name;
        const char * stage;
        int64_t count;
    };
    // One entry per dumped tensor: the embedding, the h and c states of both LSTM layers, each d.H
    // wide, and the joint output of d.N() values.
    const std::vector<Want> want = {{"dec.embed.0", "decoder.embed", d.H},   {"dec.lstm.0.h.0", "decoder.lstm", d.H},
                                    {"dec.lstm.0.c.0", "decoder.lstm", d.H}, {"dec.lstm.1.h.0", "decoder.lstm", d.H},
                                    {"dec.lstm.1.c.0", "decoder.lstm", d.H}, {"dec.joint.0", "decoder.joint", d.N()}};
    size_t n_files = 0;
    for (const auto & e : std::filesystem::directory_iterator(dir.path())) n_files += e.is_regular_file();
    // Each tensor leaves a .f32 file and a .json file, so six tensors make 12 files. A dump from
    // any later decoding step under another name would raise the count.
    EXPECT_EQ(n_files, 2 * want.size()) << "the first step only";
    for (const Want & w : want) {
        const std::filesystem::path base = dir.path() / w.name;
        // The raw file holds only floats, so its length must equal the element count that the JSON
        // shape states.
        ASSERT_EQ(test::read_f32(base.string() + ".f32").size(), static_cast<size_t>(w.count)) << w.name;
        const std::string json = test::read_file(base.string() + ".json");
        EXPECT_NE(json.find(std::string("\"stage\": \"") + w.stage + "\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"shape\": [" + std::to_string(w.count) + "]"), std::string::npos) << json;
    }
    // At the first step no token has been emitted yet, so the prediction network's input is a zero
    // vector and not a row of the embedding table.
    EXPECT_EQ(test::read_f32((dir.path() / "dec.embed.0.f32").string()), std::vector<float>(d.H, 0.0f))
        << "no history: zero input";
    // The exponentials of the whole joint vector sum to 1, so a single normalisation covers all
    // d.N() values. Raw logits would generally miss this sum.
    EXPECT_NEAR(sum_of_exp(test::read_f32((dir.path() / "dec.joint.0.f32").string())), 1.0, 1e-5)
        << "joint dumped as log-probabilities";
}

// Dumping is switched on before the decoder runs, yet a streaming decode must leave the directory
// empty.
TEST(DecoderDumpTest, StreamPiecesDumpNothing) {
    test::TempDir dir;
    const auto r = test::run_isolated({{"SORNAK_DUMP_DIR", dir.path().string()}}, [] {
        test::register_test_backends();
        if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) return kNoCpu;
        dump_init();
        test::HeadDims d;
        HostDecoder dec;
        if (!test::make_transducer_decoder(dec, test::transducer_arrays(d, 63, 1.0f),
                                           {fastconformer::kHeadRnnt, {}, 10, false}))
            return kDecodeFailed;
        const std::vector<float> enc = test::uniform_values(static_cast<size_t>(8) * d.E, 64, 1.0f);
        // The stream call takes the LSTM state and the last token from its caller. A fresh state
        // and -1 stand for a stream with no token emitted so far.
        LstmState state;
        int32_t last = -1;
        std::vector<DecodedToken> out;
        return decode_rnnt_stream(dec, enc.data(), 8, d.E, state, last, 0, 1, out) == SORNAK_STATUS_OK ? kOk
                                                                                                       : kDecodeFailed;
    });
    // Checked before the directory, because a child that stopped early would also leave it empty.
    ASSERT_EQ(r.exit_code, kOk) << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The CTC decoder writes two dumps: frame 0 alone, under a name ending in .0, and all frames
// together.
TEST(DecoderDumpTest, CtcLogProbabilities) {
    const int C = 5, W = 3, T = 4;
    test::TempDir dir;
    const auto r = test::run_isolated({{"SORNAK_DUMP_DIR", dir.path().string()}}, [&] {
        dump_init();
        HostDecoder dec;
        test::make_ctc_decoder(dec, C, W, test::uniform_values(C * W, 64, 1.0f), test::uniform_values(C, 65, 1.0f));
        const std::vector<float> enc = test::uniform_values(T * W, 66, 1.0f);
        std::vector<DecodedToken> out;
        return decode_ctc(dec, enc.data(), T, W, 1, out) == SORNAK_STATUS_OK ? kOk : kDecodeFailed;
    });
    ASSERT_EQ(r.exit_code, kOk) << r.output;
    // For 4 frames of 5 classes, the first file holds 5 floats and the second 20.
    const std::vector<float> row = test::read_f32((dir.path() / "dec.ctc.logprobs.0.f32").string());
    const std::vector<float> all = test::read_f32((dir.path() / "dec.ctc.logprobs.f32").string());
    ASSERT_EQ(row.size(), static_cast<size_t>(C));
    ASSERT_EQ(all.size(), static_cast<size_t>(T * C));
    EXPECT_NEAR(sum_of_exp(row), 1.0, 1e-5);
    // The full dump is stored frame by frame, so its first C values are frame 0. Exact equality
    // holds because both files carry the same computed floats.
    EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + C), row);
    // The shape lists frames first and classes second, matching the order of the values in the
    // file.
    EXPECT_NE(test::read_file((dir.path() / "dec.ctc.logprobs.json").string()).find("\"shape\": [4, 5]"),
              std::string::npos);
    EXPECT_NE(test::read_file((dir.path() / "dec.ctc.logprobs.0.json").string())
                  .find("\"stage\": \"decoder.ctc.logprobs.0\""),
              std::string::npos);
}

}  // namespace
}  // namespace sornak::parakeet
