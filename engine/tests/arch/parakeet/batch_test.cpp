// The batched-run hook: every utterance's entry equals its own single run (equal and unequal
// lengths, with and without length masking), valid lengths decide how many frames are decoded,
// the one-by-one fallback, aborts that keep earlier entries, and the prompt-language check.
#include <gtest/gtest.h>

#include <ggml.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "arch/parakeet/forced_head.h"
#include "arch/parakeet/runs.h"
#include "arch/parakeet/session_fixture.h"
#include "model/session.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

// What one utterance's single run leaves, for comparison with its batch entry.
struct Single {
    sornak_status status = SORNAK_STATUS_OK;
    std::string text, raw;
    std::vector<TokenEntry> tokens;
    std::vector<float> encoded;  // the encoder output the decode read
};

class BatchTest : public ::testing::Test {
  protected:
    std::string write(const ParakeetFixture & f, const std::string & name) {
        const std::string path = dir_.file(name);
        f.write(path);
        return path;
    }

    static sornak_status batch(const Loaded & m, const std::vector<std::vector<float>> & pcm,
                               const sornak_run_params * params = nullptr, bool drop_second = false) {
        std::vector<const float *> ptrs;
        std::vector<int> counts;
        for (const auto & p : pcm) {
            ptrs.push_back(p.empty() ? nullptr : p.data());
            counts.push_back(static_cast<int>(p.size()));
        }
        if (drop_second) counts[1] = 0;
        m.session->batch_results.clear();
        return parakeet::run_batch(m.session.get(), ptrs.data(), counts.data(), static_cast<int>(pcm.size()), params);
    }

    // The single run's result, and the first `valid` frames of its encoder output.
    static Single single(const Loaded & m, const std::vector<float> & pcm, int valid,
                         const sornak_run_params * params = nullptr) {
        Single out;
        out.status = m.run(pcm, params);
        const sornak_session & s = *m.session;
        out.text = s.text;
        out.raw = s.raw_text;
        out.tokens = s.tokens;
        const std::vector<float> & enc = m.parakeet_session().enc_out_host;
        const size_t n = std::min(enc.size(), static_cast<size_t>(valid) * ParakeetFixture{}.d_model);
        out.encoded.assign(enc.begin(), enc.begin() + static_cast<ptrdiff_t>(n));
        return out;
    }

    static void expect_same(const UtteranceResult & got, const Single & want) {
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.raw_text, want.raw);
        ASSERT_EQ(got.tokens.size(), want.tokens.size());
        for (size_t i = 0; i < got.tokens.size(); ++i) {
            EXPECT_EQ(got.tokens[i].id, want.tokens[i].id) << i;
            EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms) << i;
            EXPECT_EQ(got.tokens[i].t1_ms, want.tokens[i].t1_ms) << i;
        }
    }

    TempDir dir_;
};

// Encoder frames a run decodes: the valid mel length (samples / hop with length masking, else the
// frame count) through three stride-2 stages.
int valid_frames(int n_samples, bool masking) {
    int l = masking ? n_samples / 160 : n_samples / 160 + 1;
    for (int i = 0; i < 3; ++i) l = (l - 1) / 2 + 1;
    return l;
}

TEST_F(BatchTest, EveryUtteranceEqualsItsSingleRun) {
    struct Case {
        const char * what;
        std::vector<int> lengths;
        const char * masking;
        int left = -1, right = -1;  // attention context; unlimited by default
    };
    const Case cases[] = {
        {"equal lengths, no masking", {16000, 16000}, ""},
        {"3 s and 5 s, no masking", {48000, 80000}, ""},
        {"three unequal, no masking", {24000, 16000, 40160}, ""},
        {"equal lengths, length masking", {16000, 16000}, "kestrel"},
        {"3 s and 5 s, length masking", {48000, 80000}, "kestrel"},
        // Context [4, 2]: windows of 16 frames over 38 and 63 encoder frames, each utterance's
        // windows closed past its own length.
        {"3 s and 5 s, windowed attention", {48000, 80000}, "", 4, 2},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const bool masking = *c.masking != 0;
        ParakeetFixture f;
        f.length_masking = c.masking;
        f.att_context_left = c.left;
        f.att_context_right = c.right;
        Loaded m(write(f, "random.gguf"));
        ASSERT_TRUE(m.session);
        std::vector<std::vector<float>> pcm;
        std::vector<Single> want;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            pcm.push_back(noise(c.lengths[i], 11 + i));
            want.push_back(single(m, pcm.back(), valid_frames(c.lengths[i], masking)));
            ASSERT_EQ(want.back().status, SORNAK_STATUS_OK);
            EXPECT_FALSE(want.back().tokens.empty());
        }
        ASSERT_EQ(batch(m, pcm), SORNAK_STATUS_OK);
        const auto & results = m.session->batch_results;
        ASSERT_EQ(results.size(), pcm.size());
        // Padding is masked only when the lengths differ or the model always masks.
        const bool unequal =
            std::adjacent_find(c.lengths.begin(), c.lengths.end(), std::not_equal_to<>()) != c.lengths.end();
        ASSERT_NE(m.session->run_ctx, nullptr);
        EXPECT_EQ(ggml_get_tensor(m.session->run_ctx, "conv.pad_mask.batch.in") != nullptr, masking || unequal);
        // The output holds B slots of the longest utterance's T frames.
        const int t = valid_frames(*std::max_element(c.lengths.begin(), c.lengths.end()), false);
        const std::vector<float> & enc = m.parakeet_session().enc_out_host;
        ASSERT_EQ(enc.size(), pcm.size() * static_cast<size_t>(t * f.d_model));
        for (size_t i = 0; i < pcm.size(); ++i) {
            SCOPED_TRACE(i);
            expect_same(results[i], want[i]);
            const std::vector<float> slot(
                enc.begin() + static_cast<ptrdiff_t>(i * t * f.d_model),
                enc.begin() + static_cast<ptrdiff_t>(i * t * f.d_model + want[i].encoded.size()));
            expect_close(slot, want[i].encoded, 1e-4f, 1e-4f, "encoder output");
        }
    }
}

TEST_F(BatchTest, ValidLengthsDecideTheFramesDecoded) {
    // A head that emits one token on every frame: the token count is the frames decoded.
    for (const char * masking : {"", "kestrel"}) {
        SCOPED_TRACE(masking);
        ParakeetFixture f = forced_fixture(ParakeetHead::kTdt);
        f.length_masking = masking;
        const std::string path = dir_.file("constant.gguf");
        ForcedHead(f, {5, {{5, 5}}}).write(path);
        Loaded m(path);
        ASSERT_TRUE(m.session);
        // 15 360 samples: 97 mel frames, 13 encoder frames, 12 valid ones under length masking.
        const std::vector<int> lengths = {48000, 80000, 15360};
        std::vector<std::vector<float>> pcm;
        for (int n : lengths) pcm.push_back(noise(n));
        ASSERT_EQ(batch(m, pcm), SORNAK_STATUS_OK);
        ASSERT_EQ(m.session->batch_results.size(), 3u);
        for (size_t i = 0; i < lengths.size(); ++i)
            EXPECT_EQ(m.session->batch_results[i].tokens.size(),
                      static_cast<size_t>(valid_frames(lengths[i], *masking != 0)))
                << i;
    }
}

TEST_F(BatchTest, FallsBackOneByOne) {
    // An utterance without samples sends the batch one by one; it gets status 1 and no result.
    ParakeetFixture f;
    Loaded m(write(f, "random.gguf"));
    ASSERT_TRUE(m.session);
    for (const bool null_samples : {true, false}) {
        SCOPED_TRACE(null_samples ? "null samples" : "zero count");
        std::vector<std::vector<float>> pcm = {noise(16000, 1), null_samples ? std::vector<float>{} : noise(8000, 2),
                                               noise(32000, 3)};
        const Single first = single(m, pcm[0], 0), last = single(m, pcm[2], 0);
        ASSERT_EQ(batch(m, pcm, nullptr, !null_samples), SORNAK_STATUS_OK);
        const auto & results = m.session->batch_results;
        ASSERT_EQ(results.size(), 3u);
        expect_same(results[0], first);
        EXPECT_EQ(results[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(results[1].has_result, 0);
        EXPECT_TRUE(results[1].tokens.empty());
        expect_same(results[2], last);
    }

    // On a model with a VAD head, audio longer than one segment takes the whole batch one by one,
    // each utterance on the path its single run takes.
    f.has_vad = true;
    Loaded vad(write(f, "vad.gguf"));
    ASSERT_TRUE(vad.session);
    const std::vector<std::vector<float>> pcm = {noise(16000, 4), noise(16000 * 31, 5)};
    const Single short_one = single(vad, pcm[0], 0), long_one = single(vad, pcm[1], 0);
    ASSERT_EQ(batch(vad, pcm), SORNAK_STATUS_OK);
    ASSERT_EQ(vad.session->batch_results.size(), 2u);
    expect_same(vad.session->batch_results[0], short_one);
    expect_same(vad.session->batch_results[1], long_one);
}

TEST_F(BatchTest, AbortKeepsTheEntriesBeforeIt) {
    Loaded m(write(ParakeetFixture{}, "random.gguf"));
    ASSERT_TRUE(m.session);
    sornak_session & s = *m.session;
    // Fires once an entry exists: before the second decode, or before the second utterance.
    s.abort_user_data = &s;
    s.abort_callback = [](void * user) { return static_cast<sornak_session *>(user)->batch_results.empty() ? 0 : 1; };
    for (const bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one ? "one by one" : "batched");
        s.aborted = 0;
        const std::vector<std::vector<float>> pcm = {noise(16000, 1), noise(16000, 2), noise(16000, 3)};
        EXPECT_EQ(batch(m, pcm, nullptr, one_by_one), SORNAK_STATUS_ABORTED);
        EXPECT_EQ(s.aborted, 1);
        ASSERT_EQ(s.batch_results.size(), 1u);
        EXPECT_EQ(s.batch_results[0].status, SORNAK_STATUS_OK);
        EXPECT_FALSE(s.batch_results[0].tokens.empty());
    }
}

TEST_F(BatchTest, PromptLanguage) {
    ParakeetFixture f;
    f.num_prompts = 2;
    Loaded m(write(f, "prompt.gguf"));
    ASSERT_TRUE(m.session);
    const std::vector<std::vector<float>> pcm = {noise(16000, 1), noise(24000, 2)};
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.language = "de";
    const Single first = single(m, pcm[0], 0, &p), second = single(m, pcm[1], 0, &p);
    ASSERT_EQ(batch(m, pcm, &p), SORNAK_STATUS_OK);
    ASSERT_EQ(m.session->batch_results.size(), 2u);
    expect_same(m.session->batch_results[0], first);
    expect_same(m.session->batch_results[1], second);

    LogCapture log;
    p.language = "fr";
    EXPECT_EQ(batch(m, pcm, &p), SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("parakeet run_batch: language \"fr\" not in prompt dictionary"));
    EXPECT_TRUE(m.session->batch_results.empty());
}

TEST_F(BatchTest, DiarizationRequestWarnsAndStaysSingleSpeaker) {
    ParakeetFixture f;
    f.embedded_diarizer = true;
    Loaded m(write(f, "diarizer.gguf"));
    ASSERT_TRUE(m.session);
    const std::vector<std::vector<float>> pcm = {noise(16000, 1), noise(16000, 2)};
    const Single first = single(m, pcm[0], 0), second = single(m, pcm[1], 0);
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.diarize = SORNAK_TOGGLE_ON;
    LogCapture log;
    ASSERT_EQ(batch(m, pcm, &p), SORNAK_STATUS_OK);
    int warnings = 0;
    for (const std::string & line : log.lines)
        if (line.find("diarize=ON is not yet supported in sornak_run_batch") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1);
    ASSERT_EQ(m.session->batch_results.size(), 2u);
    expect_same(m.session->batch_results[0], first);
    expect_same(m.session->batch_results[1], second);
    EXPECT_TRUE(m.session->batch_results[0].speaker_segments.empty());
}

}  // namespace
}  // namespace sornak::test
