// granite_speech_nar runs through sornak_run on designed models: a BPE head that names one class
// in every window and a decoder that answers each token of a cycle with the next one, so the exact
// transcript is known; silence in both forms; the context limit at its edge; the dump path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite_nar/model.h"
#include "support/granite_nar_fixture.h"
#include "support/handles.h"
#include "support/isolated.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"

namespace sornak::granite_nar {
namespace {

using test::GraniteNarFixture;
using test::tone;
using Loaded = test::FixtureSession<GraniteNarModel, GraniteNarSession>;

int32_t id(const std::string & text) { return GraniteNarFixture::id(text); }
const int32_t kEot = GraniteNarFixture::id("<|end_of_text|>");

// A model whose BPE head proposes `token` (blank 0: class token + 1) in every window and whose
// decoder answers along `cycle`.
Loaded load(int32_t token, const std::vector<int32_t> & cycle, int32_t n_ctx = 0, GraniteNarFixture f = {}) {
    f.successor_cycle(cycle);
    f.constant_bpe_class(token + 1);
    return test::open_fixture<GraniteNarModel, GraniteNarSession>(f, "nar.gguf", n_ctx);
}

sornak_status run(const Loaded & l, int n_samples = 16000) {
    const std::vector<float> pcm = tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, nullptr);
}

std::string text(const Loaded & l) { return sornak_full_text(l.session.get()); }

// Audio rows of n samples: T stacked rows in windows of 4 with 2 queries each, at most T ÷ 2.
int32_t audio_rows(const Loaded & l, int n_samples) {
    const std::vector<float> pcm = tone(n_samples);
    std::vector<float> mel;
    int mels = 0, frames = 0;
    EXPECT_EQ(l.m().frontend->compute(pcm.data(), pcm.size(), mel, mels, frames, 1, 0), 0);
    const int t = frames / 2;
    return std::min((t + 3) / 4 * 2, t / 2);
}

TEST(GraniteNarRun, ForcedSlotPredictionsBecomeTheTranscript) {
    struct Case {
        const char * what;
        int32_t token;
        std::vector<int32_t> cycle;
        int sample_rate;
        std::string text;
        int64_t end_ms;
        ggml_type type = GGML_TYPE_F32;  // every matrix and kernel
    };
    // Slots: filler, the token, six fillers. The filler's answer fills every filler slot; the
    // token's answer, when not the filler, stands between them.
    const Case cases[] = {
        {"the token answered by another word",
         id(" hello"),
         {kEot, id(" hello"), id(" world")},
         16000,
         " hello world hello",
         1000},
        {"the token answered by the filler", id(" fox"), {kEot, id(" quick"), id(" fox")}, 16000, " quick quick", 1000},
        {"the segment ends by the front end's rate",
         id(" hello"),
         {kEot, id(" hello"), id(" world")},
         8000,
         " hello world hello",
         2000},
        {"half-precision matrices and kernels",
         id(" hello"),
         {kEot, id(" hello"), id(" world")},
         16000,
         " hello world hello",
         1000,
         GGML_TYPE_F16},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        GraniteNarFixture f;
        f.sample_rate = c.sample_rate;
        f.matrix = f.conv = c.type;
        const Loaded l = load(c.token, c.cycle, 0, f);
        ASSERT_TRUE(l.session);
        ASSERT_EQ(run(l), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), c.text);
        EXPECT_EQ(l.s().raw_text, c.text);
        EXPECT_EQ(l.s().has_result, 1);
        EXPECT_EQ(l.s().timestamp_kind, SORNAK_TIMESTAMPS_NONE);
        ASSERT_EQ(sornak_n_segments(l.session.get()), 1);
        EXPECT_EQ(l.s().segments[0].t0_ms, 0);
        EXPECT_EQ(l.s().segments[0].t1_ms, c.end_ms);
        EXPECT_EQ(l.s().segments[0].text, c.text);
        EXPECT_EQ(l.s().n_audio, audio_rows(l, 16000));
        EXPECT_EQ(l.s().audio_embeddings.size(), static_cast<size_t>(l.s().n_audio) * 32);
        // A second run gives the same.
        ASSERT_EQ(run(l), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), c.text);
    }
}

TEST(GraniteNarRun, SilenceGivesAnEmptyTranscript) {
    struct Case {
        const char * what;
        std::function<void(GraniteNarFixture &)> design;
    };
    const Case cases[] = {
        {"every frame certainly blank: no window mass", [](GraniteNarFixture & f) { f.certain_blank(); }},
        {"every window names the blank class", [](GraniteNarFixture & f) { f.constant_bpe_class(0); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        GraniteNarFixture f;
        f.successor_cycle({kEot, id(" hello")});
        f.constant_bpe_class(id(" hello") + 1);
        c.design(f);
        const Loaded l = test::open_fixture<GraniteNarModel, GraniteNarSession>(f, "nar.gguf");
        ASSERT_TRUE(l.session);
        ASSERT_EQ(run(l), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), "");
        EXPECT_EQ(l.s().has_result, 1);
        ASSERT_EQ(sornak_n_segments(l.session.get()), 1);
        EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
        EXPECT_EQ(l.s().segments[0].text, "");
    }
}

TEST(GraniteNarRun, AudioAndSlotsPastTheContextAreRefused) {
    // 16000 samples give 25 audio rows; one proposed token gives 8 slots.
    struct Case {
        const char * what;
        int32_t n_ctx;
        int max_position;
        sornak_status status;
        int32_t limit;
    };
    const Case cases[] = {
        {"exactly the session's context", 33, 4096, SORNAK_STATUS_OK, 0},
        {"one over the session's context", 32, 4096, SORNAK_STATUS_INPUT_TOO_LONG, 32},
        {"a session context past the model's: the model's holds", 100, 32, SORNAK_STATUS_INPUT_TOO_LONG, 32},
        {"the model's context exactly", 0, 33, SORNAK_STATUS_OK, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        GraniteNarFixture f;
        f.max_position = c.max_position;
        const Loaded l = load(id(" hello"), {kEot, id(" hello"), id(" world")}, c.n_ctx, f);
        ASSERT_TRUE(l.session);
        ASSERT_EQ(audio_rows(l, 16000), 25);
        test::LogCapture log;
        EXPECT_EQ(run(l), c.status);
        if (c.status == SORNAK_STATUS_OK) {
            EXPECT_EQ(text(l), " hello world hello");
            continue;
        }
        EXPECT_EQ(l.s().has_result, 0);
        EXPECT_TRUE(log.contains("granite_nar run: input too long — 25 audio + 8 text tokens exceed the " +
                                 std::to_string(c.limit) + "-token context."));
    }
}

// A BPE head whose blank is its last class: classes 0 … V − 1 are the tokens themselves.
TEST(GraniteNarRun, ABpeHeadWithItsBlankLastNamesTokensByTheirIds) {
    const int32_t v = GraniteNarFixture::tokenizer().size();
    struct Case {
        const char * what;
        int32_t bpe_class;
        std::string text;
    };
    const Case cases[] = {
        {"a token's class", id(" hello"), " hello world hello"},
        {"the blank class", v, ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        GraniteNarFixture f;
        f.bpe_blank_id = v;
        f.successor_cycle({kEot, id(" hello"), id(" world")});
        f.constant_bpe_class(c.bpe_class);
        const Loaded l = test::open_fixture<GraniteNarModel, GraniteNarSession>(f, "nar.gguf");
        ASSERT_TRUE(l.session);
        ASSERT_EQ(run(l), SORNAK_STATUS_OK);
        EXPECT_EQ(text(l), c.text);
    }
}

// A capture entry that names no block loads; each run fails without a graph, saying which entry.
TEST(GraniteNarRun, ACaptureOfNoBlockFailsTheRun) {
    struct Case {
        std::vector<int32_t> indices;
        const char * logged;
    };
    const Case cases[] = {
        {{1, 4}, "granite_nar encoder: missing capture for layer index 4"},
        {{-4, 1}, "granite_nar encoder: missing capture for layer index -4"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.logged);
        GraniteNarFixture f;
        f.layer_indices = c.indices;
        const Loaded l = load(id(" hello"), {kEot, id(" hello"), id(" world")}, 0, f);
        ASSERT_TRUE(l.session);
        for (int attempt = 0; attempt < 2; ++attempt) {
            test::LogCapture log;
            EXPECT_EQ(run(l), SORNAK_STATUS_GGUF_LOAD_ERROR);
            EXPECT_TRUE(log.contains(c.logged));
            EXPECT_EQ(l.s().has_result, 0);
        }
    }
}

TEST(GraniteNarRun, TooLittleAudioIsRefused) {
    const Loaded l = load(id(" hello"), {kEot, id(" hello"), id(" world")});
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    EXPECT_EQ(run(l, 100), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("granite_nar run: mel/stack failed"));
}

// Runs the forced model once and reports through its exit code: 0 when the transcript is the
// forced one.
TEST(GraniteNarRunProbe, DISABLED_DumpingRun) {
    const Loaded l = load(id(" hello"), {kEot, id(" hello"), id(" world")});
    if (!l.session || run(l) != SORNAK_STATUS_OK) std::_Exit(3);
    std::_Exit(text(l) == " hello world hello" ? 0 : 4);
}

// SORNAK_DUMP_DIR is read once per process: the dumping run goes in a process started afresh.
// Dumping takes the full slot logits to the host; the transcript stays the same.
TEST(GraniteNarRun, TheDumpPathGivesTheSameTranscript) {
    const test::TempDir dir;
    const auto r =
        test::run_test_afresh({{"SORNAK_DUMP_DIR", dir.path().string()}}, "GraniteNarRunProbe.DISABLED_DumpingRun");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "dec.text_logits.f32"));
}

}  // namespace
}  // namespace sornak::granite_nar
