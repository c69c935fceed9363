// The granite_speech5_ctc features and encoder: the host tables (position rows, block pad masks,
// frame masks) and the stage plan as tables; the feature counts, the zero extension, the deltas
// and the stacking exactly; the encoder, with its halving block, its pooled residual and its
// self-conditioning anywhere in the stack, and a padded batch of unequal utterances, against a
// numpy reference written from the formulas.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "arch/granite5_ctc/encoder_graph.h"
#include "arch/granite5_ctc/features.h"
#include "arch/granite5_ctc/model.h"
#include "support/built_graph.h"
#include "support/granite5_ctc_fixture.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"

namespace sornak::granite5_ctc {
namespace {

using test::Array;
using test::Granite5CtcFixture;

// Checks the host-side tables and stage plan against hand-worked values, then feature extraction
// and the encoder against numpy. A test shapes a fixture, loads it as a model, and calls the
// function under test. For numpy it gathers named input arrays and a script with one statement per
// case or utterance, runs that script once, and compares the results by name. The encoder test
// hands its rows over through the session's features buffer, so that buffer must be filled before
// encode is called, and the output tensors are copied to host vectors before the run is finished.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/granite5_ctc_ref.py";
using Loaded = test::LoadedModel<Granite5CtcModel>;
// The value expected in a pad mask wherever a position must not be attended to; allowed positions
// hold 0. It is finite, so a row made wholly of it, as in the last block of the length-1 utterance
// below, would still have a defined softmax, where minus infinity would give NaN.
constexpr float M = -1e30f;

Loaded load(const Granite5CtcFixture & f) { return test::load_fixture<Granite5CtcModel>(f, "granite5_ctc.gguf"); }

// Writes the fixture's settings as a Python expression that is pasted into the script calling the
// reference. The comma after each list entry is harmless: {0, 2} becomes [0,2,] and no halving
// blocks become [], both valid Python lists.
std::string reference_hparams(const Granite5CtcFixture & f) {
    std::string sub = "[";
    for (const int32_t k : f.subsample_layers) sub += std::to_string(k) + ",";
    return "dict(n_layers=" + std::to_string(f.n_layers) + ", context_size=" + std::to_string(f.context_size) +
           ", n_heads=" + std::to_string(f.n_heads) + ", head_dim=" + std::to_string(f.head_dim) +
           ", max_pos_emb=" + std::to_string(f.max_pos_emb) + ", kernel=" + std::to_string(f.conv_kernel) +
           ", self_cond=" + std::to_string(f.self_cond_layer) + ", subsample=" + sub + "])";
}

// Copies the whole tensor, padding frames included, through the backend, so it works wherever the
// tensor's memory lives. The byte count assumes 32-bit floats; a tensor of another type would be
// misread.
std::vector<float> read_back(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(Granite5CtcEncoder, PositionRowsFrameMasksAndPadMasksFollowTheirFormulas) {
    // For a block of c frames and a table centred on row P there are 2c - 1 rows, from P + c - 1
    // down to P - c + 1: c = 3 and P = 4 give 6 to 2. The last row stays at 0 or above only while
    // P >= c - 1, and the next two cases sit exactly on that limit.
    EXPECT_EQ(relative_position_rows(3, 4), (std::vector<int32_t>{6, 5, 4, 3, 2}));
    EXPECT_EQ(relative_position_rows(2, 1), (std::vector<int32_t>{2, 1, 0}));
    EXPECT_EQ(relative_position_rows(1, 0), (std::vector<int32_t>{0}));

    struct MaskCase {
        const char * what;
        int32_t c;
        int64_t frames;
        std::vector<int32_t> lengths;
        std::vector<float> pad, valid;
    };
    // A pad mask holds c x c values per block, for ceil(frames / c) blocks per utterance. Six
    // frames in blocks of 4 make two blocks; the second has two real frames, so each of its four
    // rows reads 0, 0, M, M, the rows of padding frames too. In the batch, the utterance of length
    // 1 still gets both blocks, and its second is all M. An empty length list means one utterance
    // filling every frame.
    const MaskCase cases[] = {
        {"one utterance, last block short",
         4,
         6,
         {},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, M, M, 0, 0, M, M, 0, 0, M, M, 0, 0, M, M},
         {1, 1, 1, 1, 1, 1}},
        {"a batch of lengths 3 and 1 in blocks of 2",
         2,
         3,
         {3, 1},
         {0, 0, 0, 0, 0, M, 0, M, 0, M, 0, M, M, M, M, M},
         {1, 1, 1, 1, 0, 0}},
        {"a length past the stage is capped", 2, 2, {5}, {0, 0, 0, 0}, {1, 1}},
    };
    for (const MaskCase & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(block_pad_mask(c.c, c.frames, c.lengths), c.pad);
        EXPECT_EQ(frame_valid_mask(c.frames, c.lengths), c.valid);
    }
}

struct PlanCase {
    const char * what;
    std::vector<int32_t> subsample;
    int64_t t;
    std::vector<int32_t> lengths;
    // Frames entering each stage. A new stage opens only when a block follows the halving one, so
    // halving in the last block adds no entry here and shows only in the output lengths.
    std::vector<int64_t> stage_frames;
    // The stage each block runs in. A halving block belongs to the stage it reads from, so with
    // block 1 halving the stages are 0, 0, 1.
    std::vector<int32_t> block_stage;
    // Per stage, true when its frames do not fill whole blocks of 4: 7 and 3 need padding, 8 and 4
    // do not.
    std::vector<bool> zero_pad;
    bool frame_masks;
    // One length per utterance after every halving, each rounded down: 10 and 7 become 5 and 3. A
    // single run gives one entry.
    std::vector<int32_t> out_lengths;
};

TEST(Granite5CtcEncoder, StagePlanFollowsTheHalvingBlocks) {
    const PlanCase cases[] = {
        {"odd frames halve at the second block", {1}, 7, {}, {7, 3}, {0, 0, 1}, {true, true}, false, {3}},
        {"whole blocks need no zero pad", {1}, 8, {}, {8, 4}, {0, 0, 1}, {false, false}, false, {4}},
        {"no halving block keeps one stage", {}, 5, {}, {5}, {0, 0, 0}, {true}, false, {5}},
        {"every block halving", {0, 1, 2}, 9, {}, {9, 4, 2}, {0, 1, 2}, {true, false, true}, false, {1}},
        {"unequal lengths get frame masks", {1}, 10, {10, 7}, {10, 5}, {0, 0, 1}, {true, true}, true, {5, 3}},
        {"equal lengths get none", {1}, 8, {8, 8}, {8, 4}, {0, 0, 1}, {false, false}, false, {4, 4}},
    };
    for (const PlanCase & c : cases) {
        SCOPED_TRACE(c.what);
        Granite5CtcFixture f;
        f.subsample_layers = c.subsample;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        // The graph's tensors are created in ctx, which therefore has to outlive the checks on g;
        // each case gets a fresh context and a freshly loaded model.
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, c.t, c.lengths);
        ASSERT_TRUE(g.built());
        ASSERT_EQ(g.stages.size(), c.stage_frames.size());
        for (size_t s = 0; s < g.stages.size(); ++s) {
            EXPECT_EQ(g.stages[s].frames, c.stage_frames[s]);
            // The block count is frames / 4 rounded up, 4 being the fixture's context size: 7
            // frames give 2 blocks and 3 give 1.
            EXPECT_EQ(g.stages[s].n_blocks, (c.stage_frames[s] + 3) / 4);
            EXPECT_EQ(g.stages[s].zero_pad != nullptr, c.zero_pad[s]);
            EXPECT_EQ(g.stages[s].frame_mask != nullptr, c.frame_masks);
        }
        EXPECT_EQ(g.block_stage, c.block_stage);
        EXPECT_EQ(g.out_lengths, c.out_lengths);
        // The fixture has three blocks, so index 2 is the last. When that one halves, its output
        // is half the last stage's frames: 9 goes to 4, then 2, and t_enc is 1.
        EXPECT_EQ(g.t_enc, c.stage_frames.back() / (c.subsample.size() > 0 && c.subsample.back() == 2 ? 2 : 1));
        EXPECT_EQ(g.logits->ne[0], 8);
        EXPECT_EQ(g.logits->ne[1], g.t_enc);
        EXPECT_EQ(g.logits->ne[2], c.lengths.empty() ? 1 : static_cast<int64_t>(c.lengths.size()));
    }

    Granite5CtcFixture f;
    f.subsample_layers = {0, 1, 2};
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
    test::LogCapture log;
    // Three frames become 1 after block 0 and 0 after block 1, so building stops there and the
    // message names block 1 with the original frame count. The log capture has to exist before
    // this call to see the message.
    const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, 3, {});
    EXPECT_FALSE(g.built());
    EXPECT_TRUE(
        log.contains("granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at "
                     "subsampling block 1 (T_enc=3)"));
}

TEST(Granite5CtcEncoder, FeaturesCountExtendDeltaAndStackExactly) {
    const Granite5CtcFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const Granite5CtcModel & m = l.m();

    struct CountCase {
        int samples;
        int mel_frames;  // T
        bool extended;
    };
    // The expected mel count is 1 + samples / 160, rounded down to an even number because two
    // frames are stacked into one row. 1000 samples give 7, so 6; 1500 give 10. T frames need 160
    // * (T - 1) + 1 samples: 800 samples give 6 frames but need 801, and 1440 give 10 but need
    // 1441, so only these two clips are extended.
    const CountCase cases[] = {{1000, 6, false},  {800, 6, true},   {1100, 6, false},
                               {1600, 10, false}, {1440, 10, true}, {1500, 10, false}};
    std::map<std::string, Array> in;
    std::string script;
    std::vector<std::vector<float>> rows_of;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const CountCase & c = cases[k];
        SCOPED_TRACE(c.samples);
        const std::vector<float> pcm = test::tone(c.samples, 0.07f + 0.01f * static_cast<float>(k));
        std::vector<float> rows;
        int32_t frames = 0;
        ASSERT_EQ(compute_features(*m.frontend, m.hparams, pcm.data(), c.samples, 1, &rows, &frames), SORNAK_STATUS_OK);
        EXPECT_EQ(frames, c.mel_frames / 2);
        ASSERT_EQ(rows.size(), static_cast<size_t>(frames) * 16);
        rows_of.push_back(rows);

        // The mel frames of the (zero-extended) samples the rows must come from.
        std::vector<float> source = pcm;
        // Resizing only the extended cases matters: for 1000 samples this length would be 801 and
        // would cut the clip instead of lengthening it.
        if (c.extended) source.resize(static_cast<size_t>(160 * (c.mel_frames - 1) + 1), 0.0f);
        EXPECT_EQ(source.size() > pcm.size(), c.extended);
        std::vector<float> mel;
        int bands = 0, got = 0;
        // The reference starts from mel frames made by the same front end, so this comparison
        // covers the deltas, the stacking and the extension, not the mel values themselves.
        ASSERT_EQ(m.frontend->compute(source.data(), source.size(), mel, bands, got, 1, c.mel_frames), 0);
        ASSERT_EQ(got, c.mel_frames);
        const std::string n = std::to_string(k);
        in["mel" + n] = {{bands, got}, mel};
        script += "outputs['r" + n + "'] = ref.stacked_features(inputs['mel" + n + "'])\n";
    }
    const auto want = test::run_numpy(script, in, kRef);
    for (size_t k = 0; k < std::size(cases); ++k)
        test::expect_close(rows_of[k], want.at("r" + std::to_string(k)).data, 1e-6f, 0.0f,
                           "samples " + std::to_string(cases[k].samples));

    std::vector<float> rows;
    int32_t frames = 0;
    // One sample short of a hop: the count is 1 + 0 = 1 mel frame, which rounds down to none, so
    // there is no row to return and the call is refused.
    const std::vector<float> short_clip = test::tone(159);
    EXPECT_EQ(compute_features(*m.frontend, m.hparams, short_clip.data(), 159, 1, &rows, &frames),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(compute_features(*m.frontend, m.hparams, nullptr, 1000, 1, &rows, &frames),
              SORNAK_STATUS_INVALID_ARGUMENT);

    // Without deltas a row is two frames of bands.
    Granite5CtcFixture plain;
    plain.deltas = false;
    const Loaded p = load(plain);
    ASSERT_EQ(p.status, SORNAK_STATUS_OK);
    const std::vector<float> pcm = test::tone(1000);
    ASSERT_EQ(compute_features(*p.m().frontend, p.m().hparams, pcm.data(), 1000, 1, &rows, &frames), SORNAK_STATUS_OK);
    std::vector<float> mel;
    int bands = 0, got = 0;
    ASSERT_EQ(p.m().frontend->compute(pcm.data(), pcm.size(), mel, bands, got, 1, 6), 0);
    const auto plain_want = test::run_numpy("outputs['r'] = ref.stacked_features(inputs['mel'], deltas=False)\n",
                                            {{"mel", {{bands, got}, mel}}}, kRef);
    // Stacking without deltas only moves mel values into place and computes nothing, hence the
    // zero tolerance.
    test::expect_close(rows, plain_want.at("r").data, 0.0f);
}

struct EncoderCase {
    const char * what;
    std::vector<int32_t> subsample;
    int self_cond;
    std::vector<int32_t> lengths;  // rows of each utterance; one entry: a single run
};

TEST(Granite5CtcEncoder, EncoderMatchesTheReference) {
    const EncoderCase cases[] = {
        {"odd frames through the halving block, self-conditioning mid-stack", {1}, 2, {7}},
        {"whole blocks, self-conditioning after the last block", {1}, 3, {8}},
        {"no self-conditioning, the first and last blocks halving", {0, 2}, 0, {9}},
        {"no halving block", {}, 1, {6}},
        {"a padded batch of unequal utterances", {1}, 2, {7, 5}},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const EncoderCase & c = cases[k];
        SCOPED_TRACE(c.what);
        Granite5CtcFixture f;
        f.subsample_layers = c.subsample;
        f.self_cond_layer = c.self_cond;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const auto session = test::small_session(l.model.get());
        ASSERT_NE(session, nullptr);
        auto & s = *dynamic_cast<Granite5CtcSession *>(session.get());

        const int32_t t_max = *std::max_element(c.lengths.begin(), c.lengths.end());
        std::map<std::string, Array> in = test::fixture_arrays(f, "enc.");
        std::string script;
        // The batch is laid out as utterance, then t_max rows, then 16 values. With lengths 7 and
        // 5 the second utterance starts at value 112 and fills 80, and its last 32 stay zero as
        // padding.
        s.features.assign(static_cast<size_t>(t_max) * 16 * c.lengths.size(), 0.0f);
        for (size_t u = 0; u < c.lengths.size(); ++u) {
            const std::vector<float> rows =
                test::random_values(static_cast<size_t>(c.lengths[u]) * 16, 40 + 7 * k + u, 1.0f);
            std::copy(rows.begin(), rows.end(), s.features.begin() + static_cast<std::ptrdiff_t>(u * t_max * 16));
            const std::string n = std::to_string(u);
            in["rows" + n] = {{c.lengths[u], 16}, rows};
            // The reference encodes each utterance alone and unpadded. A batch result that matches
            // it therefore shows that neither the padding nor the other utterance has leaked into
            // the real frames.
            script += "outputs['out" + n + "'], outputs['logits" + n + "'] = ref.encode(inputs['rows" + n +
                      "'], inputs, " + reference_hparams(f) + ")\n";
        }
        // A single utterance is passed as an empty length list, which takes the path without
        // per-utterance lengths; its frame count is then t_max.
        const std::vector<int32_t> lengths = c.lengths.size() > 1 ? c.lengths : std::vector<int32_t>{};
        EncoderGraph g;
        ASSERT_EQ(encode(s, l.m(), t_max, lengths, &g), SORNAK_STATUS_OK);
        const std::vector<float> out = read_back(g.out), logits = read_back(g.logits);
        const auto want = test::run_numpy(script, in, kRef);
        for (size_t u = 0; u < c.lengths.size(); ++u) {
            const Array & w_out = want.at("out" + std::to_string(u));
            const Array & w_logits = want.at("logits" + std::to_string(u));
            const int64_t frames = w_out.shape[0];
            EXPECT_EQ(lengths.empty() ? g.t_enc : g.out_lengths[u], frames);
            // Utterances lie t_enc frames apart in the output, however short they are. For lengths
            // 7 and 5, t_enc is 3 and the second utterance has 2 frames: its slice of the 16-wide
            // output starts at 48 and takes 32 values, leaving the padded last frame uncompared.
            const auto slice = [&](const std::vector<float> & all, int64_t width) {
                const auto from = all.begin() + static_cast<std::ptrdiff_t>(u * g.t_enc * width);
                return std::vector<float>(from, from + frames * width);
            };
            test::expect_close(slice(out, 16), w_out.data, 2e-4f, 2e-4f, "out " + std::to_string(u));
            test::expect_close(slice(logits, 8), w_logits.data, 2e-4f, 2e-4f, "logits " + std::to_string(u));
        }
        s.finish_run();
    }
}

}  // namespace
}  // namespace sornak::granite5_ctc
