// The sensevoice encoder pass against a numpy reference written from the formulas: the four
// prefix rows the run parameters choose, positions, both SAN-M stacks and the log-softmax, for
// one utterance, an equal-length batch (no masks) and a masked batch of unequal lengths, whose
// rows match each utterance's own pass; and the builder's refusals.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/sensevoice/encoder_graph.h"
#include "arch/sensevoice/encoder_pass.h"
#include "arch/sensevoice/model.h"
#include "support/built_graph.h"
#include "support/loaded_model.h"
#include "support/sensevoice_fixture.h"

namespace sornak::sensevoice {
namespace {

using test::Array;
using test::SenseVoiceFixture;
using Loaded = test::LoadedModel<SenseVoiceModel>;

// Joined by literal concatenation, so the macro must expand to a quoted string. The scripts call
// this module as ref.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/sensevoice_ref.py";

// What one pass leaves behind. The values are a copy, while the graph holds plain pointers, which
// the tests use only for null checks and for the graph's size right after the pass.
struct Encoded {
    sornak_status status = SORNAK_STATUS_OK;
    std::vector<float> log_probs;
    EncoderGraph graph;
};

// One pass over B utterances of `frames` rows each (zero rows past an utterance's own count).
Encoded encode(const Loaded & l, sornak_session * session, const std::vector<float> & features, int t, int b,
               const std::vector<int> & rows, const sornak_run_params * params) {
    auto & s = *dynamic_cast<SenseVoiceSession *>(session);
    EncoderPass pass;
    // Only the pointer is handed over, so the caller's vector must outlive the pass; both callers
    // keep it in a local.
    pass.features = features.data();
    pass.n_frames = t;
    pass.n_batch = b;
    // Row counts include the four prefix rows: an utterance of 9 frames is passed as 13.
    pass.rows = rows;
    Encoded out;
    int64_t us = 0;
    out.status = run_encoder_pass(s, l.m(), params, pass, &out.graph, &us);
    // Copied because the batch test runs further passes on the same session while it still
    // compares this result.
    out.log_probs = s.log_probs;
    return out;
}

// Builds a line of Python that defines hp, which the call in reference() then uses. It reads the
// same fixture the model was written from, so both sides agree on the sizes.
std::string hparams(const SenseVoiceFixture & f) {
    return "hp = dict(d_model=" + std::to_string(f.d_model) + ", n_heads=" + std::to_string(f.n_heads) +
           ", n_blocks=" + std::to_string(f.n_blocks) + ", tp_blocks=" + std::to_string(f.tp_blocks) + ")\n";
}

// Runs the numpy encoder on the fixture's own weights. lid and itn are embedding row numbers, not
// run parameters: each caller states which rows the parameters should have chosen. Empty mask_rows
// leaves the argument out, so the reference runs unmasked.
std::vector<float> reference(const SenseVoiceFixture & f, const std::vector<float> & features, int t, int b, int lid,
                             int itn, const std::vector<int> & mask_rows) {
    std::map<std::string, Array> in = test::fixture_arrays(f, "enc.");
    for (auto & [name, a] : test::fixture_arrays(f, "ctc.")) in[name] = a;
    // The shape is outermost first: utterance, frame, feature value.
    in["features"] = {{b, t, f.d_input()}, features};
    std::string call =
        "outputs['y'] = ref.encode(inputs['features'], inputs, hp, " + std::to_string(lid) + ", " + std::to_string(itn);
    if (!mask_rows.empty()) {
        // The arrays carry floats, so the counts go over as floats and the script casts them back
        // to integers.
        std::vector<float> rows(mask_rows.begin(), mask_rows.end());
        in["rows"] = {{b}, rows};
        call += ", inputs['rows'].astype(int)";
    }
    // The closing parenthesis ends the call begun above, with or without the rows argument.
    return test::run_numpy(hparams(f) + call + ")\n", in, kRef).at("y").data;
}

TEST(SenseVoiceEncoder, OneUtteranceMatchesTheReference) {
    struct Case {
        const char * what;
        int n_blocks, tp_blocks;
        ggml_type matrix, conv;
        const char * language;
        int32_t itn;
        // The rows expected from the parameters: no language or an unknown code gives 0, "en" 4
        // and "yue" 7; normalisation on or left at its default gives 14, off gives 15.
        int lid_row, itn_row;
        // Looser for F16, since the model then holds weights rounded to half precision.
        float tol;
    };
    const Case cases[] = {
        {"automatic language, normalisation by default", 3, 2, GGML_TYPE_F32, GGML_TYPE_F32, nullptr,
         SORNAK_TOGGLE_DEFAULT, 0, 14, 1e-3f},
        {"english without normalisation", 3, 2, GGML_TYPE_F32, GGML_TYPE_F32, "en", SORNAK_TOGGLE_OFF, 4, 15, 1e-3f},
        {"cantonese, normalisation on, no second stack", 2, 0, GGML_TYPE_F32, GGML_TYPE_F32, "yue", SORNAK_TOGGLE_ON, 7,
         14, 1e-3f},
        {"an unknown code takes the automatic row; F16 weights", 4, 1, GGML_TYPE_F16, GGML_TYPE_F16, "de",
         SORNAK_TOGGLE_DEFAULT, 0, 14, 3e-2f},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // Set every field before loading: the fixture both writes the model file and supplies the
        // reference's weights and sizes, so a later change would make the two differ.
        SenseVoiceFixture f;
        f.n_blocks = c.n_blocks;
        f.tp_blocks = c.tp_blocks;
        f.matrix = c.matrix;
        f.conv = c.conv;
        const Loaded l = test::load_fixture<SenseVoiceModel>(f, "sensevoice.gguf");
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const auto session = test::small_session(l.model.get());
        ASSERT_NE(session, nullptr);
        sornak_run_params params;
        sornak_run_params_init(&params);
        params.language = c.language;
        params.itn = c.itn;
        const int t = 9;
        const std::vector<float> features = test::random_values(static_cast<size_t>(t * f.d_input()), 5, 1.0f);
        const Encoded got = encode(l, session.get(), features, t, 1, {t + 4}, &params);
        ASSERT_EQ(got.status, SORNAK_STATUS_OK);
        EXPECT_EQ(got.graph.rows, t + 4);
        // A single utterance has no padding, so no mask is built.
        EXPECT_EQ(got.graph.attn_pad_mask, nullptr);
        // ggml_graph_size returns the capacity the graph was created with, not the number of nodes
        // in use.
        EXPECT_EQ(ggml_graph_size(got.graph.graph), 8192);
        test::expect_close(got.log_probs, reference(f, features, t, 1, c.lid_row, c.itn_row, {}), c.tol, c.tol);
    }
}

TEST(SenseVoiceEncoder, BatchesMatchTheReferenceAndEachUtterancesOwnPass) {
    SenseVoiceFixture f;
    const Loaded l = test::load_fixture<SenseVoiceModel>(f, "sensevoice.gguf");
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const auto session = test::small_session(l.model.get());
    ASSERT_NE(session, nullptr);
    const int di = f.d_input(), v = SenseVoiceFixture::vocab_size();
    struct Case {
        const char * what;
        std::vector<int> frames;
    };
    const Case cases[] = {{"equal lengths: no masks", {7, 7}}, {"unequal lengths: masked", {9, 4, 6}}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const int b = static_cast<int>(c.frames.size());
        int t_max = 0;
        for (int t : c.frames) t_max = std::max(t_max, t);
        // Zero-filled to the longest utterance, so whatever the copies below do not reach is the
        // padding the pass expects.
        std::vector<float> packed(static_cast<size_t>(b * t_max * di), 0.0f);
        std::vector<std::vector<float>> own(c.frames.size());
        std::vector<int> rows;
        bool unequal = false;
        for (int i = 0; i < b; ++i) {
            const int t = c.frames[static_cast<size_t>(i)];
            unequal = unequal || t != t_max;
            rows.push_back(t + 4);
            own[static_cast<size_t>(i)] = test::random_values(static_cast<size_t>(t * di), 20 + i, 1.0f);
            // Each utterance starts at a multiple of t_max frames, whatever its own length. For
            // lengths 9, 4 and 6 the second starts at frame 9 and leaves five zero frames after
            // its four.
            std::copy(own[static_cast<size_t>(i)].begin(), own[static_cast<size_t>(i)].end(),
                      packed.begin() + static_cast<ptrdiff_t>(i) * t_max * di);
        }
        const Encoded got = encode(l, session.get(), packed, t_max, b, rows, nullptr);
        ASSERT_EQ(got.status, SORNAK_STATUS_OK);
        // Both masks appear together, and only when some utterance is shorter than the longest.
        EXPECT_EQ(got.graph.attn_pad_mask != nullptr, unequal);
        EXPECT_EQ(got.graph.conv_pad_mask != nullptr, unequal);
        // The pass got null parameters, which must act as automatic language (row 0) and default
        // normalisation (row 14).
        const std::vector<float> want = reference(f, packed, t_max, b, 0, 14, unequal ? rows : std::vector<int>{});
        // Output rows are spaced by the longest utterance plus the prefix. With lengths 9, 4 and 6
        // the stride is 13 rows, and the second utterance's 8 valid rows start at row 13.
        const size_t stride = static_cast<size_t>((t_max + 4) * v);
        for (int i = 0; i < b; ++i) {
            SCOPED_TRACE(i);
            // Only the utterance's own rows are compared; the values in its padding rows are left
            // unchecked.
            const size_t n = static_cast<size_t>(rows[static_cast<size_t>(i)] * v), at = stride * i;
            const std::vector<float> mine(got.log_probs.begin() + at, got.log_probs.begin() + at + n);
            test::expect_close(mine, std::vector<float>(want.begin() + at, want.begin() + at + n), 1e-3f, 1e-3f);
            const int t = c.frames[static_cast<size_t>(i)];
            // The same utterance without padding and without neighbours: a mask that let padding
            // into attention or convolution would show up as a difference here.
            const Encoded alone = encode(l, session.get(), own[static_cast<size_t>(i)], t, 1, {t + 4}, nullptr);
            ASSERT_EQ(alone.status, SORNAK_STATUS_OK);
            test::expect_close(mine, alone.log_probs, 1e-3f, 1e-3f);
        }
    }
}

TEST(SenseVoiceEncoder, BuilderRefusesBadArguments) {
    const Loaded l = test::load_fixture<SenseVoiceModel>(SenseVoiceFixture{}, "sensevoice.gguf");
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const test::ContextPtr ctx = test::graph_context(size_t{8} << 20);
    struct Case {
        ggml_context * ctx;
        int t, b;
        // A part of the log line. Only the null context is matched with its pointer, printed as
        // (nil) in the glibc manner; a real address changes from run to run, so the other cases
        // match the tail alone.
        std::string message;
    };
    const Case cases[] = {
        {nullptr, 4, 1, "sensevoice encoder: invalid arg (ctx=(nil), n_lfr_frames=4, n_batch=1)"},
        {ctx.get(), 0, 1, "n_lfr_frames=0, n_batch=1)"},
        {ctx.get(), 3, 0, "n_lfr_frames=3, n_batch=0)"},
    };
    for (const Case & c : cases) {
        test::LogCapture log;
        const EncoderGraph g = build_encoder_graph(c.ctx, l.m().weights, l.m().hparams, c.t, c.b, false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_EQ(g.log_probs, nullptr);
        // A refusal logs exactly one line and returns null for both the graph and its output.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find(c.message), std::string::npos) << log.lines[0];
    }
}

}  // namespace
}  // namespace sornak::sensevoice
