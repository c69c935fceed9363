// The granite_speech_nar graphs against a numpy reference written from the formulas: the encoder
// with its mid-stack CTC head, captured layers and BPE window head; the windowed Q-Former; the
// single bidirectional pass of the language model in both attention forms and both output modes;
// and the builders' refusals.
#include "arch/granite_nar/graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "arch/granite_nar/model.h"
#include "support/built_graph.h"
#include "support/granite_nar_fixture.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::granite_nar {
namespace {

using test::Array;
using test::GraniteNarFixture;

// The directory is a macro holding a string literal, joined to the file name at compile time. The
// scripts below call the functions of this file as ref.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/granite_nar_ref.py";
using Loaded = test::LoadedModel<GraniteNarModel>;

Loaded load(const GraniteNarFixture & f) { return test::load_fixture<GraniteNarModel>(f, "nar.gguf"); }

// The graph harness takes its inputs as float vectors, ids and positions included. Floats hold
// integers exactly up to 2^24, far above the ids used here.
std::vector<float> as_floats(const std::vector<int32_t> & v) { return std::vector<float>(v.begin(), v.end()); }

// The block masks of T frames in blocks of c: zero but for the last block.
std::vector<float> block_masks(int t, int c) {
    // Rounds up to whole blocks. For 10 frames in blocks of 4 there are 3 blocks: 32 zeros for the
    // two full ones, then the 16 values of a last block with 10 - 8 = 2 real frames. When c
    // divides t the last mask is zero as well.
    const int nb = (t + c - 1) / c;
    std::vector<float> m(static_cast<size_t>(c * c * (nb - 1)), 0.0f);
    const std::vector<float> last = granite_family::last_block_mask(c, t - c * (nb - 1));
    m.insert(m.end(), last.begin(), last.end());
    return m;
}

// Writes a Python list literal: {1, -1} becomes [1,-1,], whose trailing comma Python accepts, and
// an empty vector becomes [].
std::string list(const std::vector<int32_t> & v) {
    std::string s = "[";
    for (const int32_t k : v) s += std::to_string(k) + ",";
    return s + "]";
}

// Each arg-max names a class whose reference score is the largest (up to `tol`, for near ties).
void expect_argmax(const std::vector<float> & ids, const std::vector<float> & scores, size_t classes, float tol,
                   const std::string & what) {
    // The scores are rows of `classes` values, one row per id, so this size check also proves that
    // the graph gave an id for each row.
    ASSERT_EQ(ids.size() * classes, scores.size()) << what;
    for (size_t r = 0; r < ids.size(); ++r) {
        const float * row = scores.data() + r * classes;
        float best = row[0];
        for (size_t c = 1; c < classes; ++c) best = std::max(best, row[c]);
        // The id is used as an index next, so one past the row has to end the check here.
        // Comparing scores instead of ids lets either of two nearly equal classes pass.
        ASSERT_LT(ids[r], static_cast<float>(classes)) << what;
        EXPECT_GE(row[static_cast<size_t>(ids[r])], best - tol) << what << " row " << r;
    }
}

TEST(GraniteNarGraphs, RelativeRowsAndLastBlockMaskAreExact) {
    // A block of 4 has 2 × 4 - 1 = 7 relative offsets, from 3 down to -3. Adding the table's
    // centre, 6, gives the rows 9 to 3. A block of one has offset 0 alone, so it reads the centre
    // row.
    EXPECT_EQ(relative_position_rows(4, 6), (std::vector<int32_t>{9, 8, 7, 6, 5, 4, 3}));
    EXPECT_EQ(relative_position_rows(1, 3), (std::vector<int32_t>{3}));
    const float inf = INFINITY;
    // With one real frame in a block of 3, each query row may attend column 0 and has minus
    // infinity at the two padded columns. The rows of padded queries get the same pattern, so no
    // row is fully masked.
    EXPECT_EQ(granite_family::last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
    EXPECT_EQ(granite_family::last_block_mask(3, 3), std::vector<float>(9, 0.0f));
}

// Layer indices count blocks from one, so with three blocks 3 and -1 both mean the last, and 1
// means block 0. windows is t over the BPE window of 2, rounded up: 7 frames give 4.
struct EncoderCase {
    const char * what;
    std::vector<int32_t> indices;
    int32_t t;
    int32_t windows;
};

// Frames that pad the last attention block and the last BPE window, frames that fill both,
// captures of the self-conditioned block, of a middle block and of the last; one frame alone.
TEST(GraniteNarGraphs, EncoderMatchesTheReference) {
    const EncoderCase cases[] = {
        {"captures of block 0 and the last, padded attention block", {1, -1}, 10, 5},
        {"the self-conditioned block and block 1, padded window", {0, 2}, 7, 4},
        {"whole blocks and windows, the last block twice", {-1, 3}, 8, 4},
        {"one frame, one window wider than the utterance", {1, -1}, 1, 1},
    };
    std::map<std::string, Array> in = test::fixture_arrays(GraniteNarFixture{}, "enc.");
    std::string script;
    // Holds copies of a case's outputs, because the graph's context and buffers end with each loop
    // pass while the comparison waits until all cases have run.
    struct Got {
        std::vector<float> cat, logits, blank, mass, ids;
    };
    std::vector<Got> got;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const EncoderCase & c = cases[k];
        SCOPED_TRACE(c.what);
        GraniteNarFixture f;
        // The indices are read from the model file, so each case writes and loads its own. They
        // leave the encoder tensors as they are, which is why one set of reference weights, taken
        // from the default fixture, serves every case.
        f.layer_indices = c.indices;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const std::vector<float> mel = test::random_values(static_cast<size_t>(c.t * 16), 7 + k, 1.0f);
        const test::ContextPtr ctx = test::graph_context(size_t{32} << 20);
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, c.t, false);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(std::string(g.captures->name), "enc.cat_out");
        // Two captured layers of width 16 lie side by side.
        EXPECT_EQ(g.captures->ne[0], 32);
        EXPECT_EQ(g.n_windows, c.windows);
        // The padding tensor is made just when the frames don't fill the last attention block of
        // 4: 10 frames need 2 more, 8 need none.
        EXPECT_EQ(g.attention.zero_pad != nullptr, c.t % 4 != 0);
        ASSERT_EQ(g.bpe_argmax.size(), 1u);
        test::GraphInputs inputs = {{g.mel_in, mel},
                                    {g.attention.rows, as_floats(relative_position_rows(4, 6))},
                                    {g.attention.mask, block_masks(c.t, 4)}};
        // The padding is a graph input like the others and must be filled with zeros; in the
        // whole-block case there is no such tensor to fill.
        if (g.attention.zero_pad)
            inputs.push_back({g.attention.zero_pad,
                              std::vector<float>(static_cast<size_t>(ggml_nelements(g.attention.zero_pad)), 0.0f)});
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, inputs));
        got.push_back({test::read_floats(g.captures), test::read_floats(g.ctc_logits), test::read_floats(g.blank_probs),
                       test::read_floats(g.window_mass), test::read_floats(g.bpe_argmax[0])});
        const std::string n = std::to_string(k);
        // The shape is frames first, as numpy counts its axes, the reverse of ggml's ne order over
        // the same data. The case number in the name keeps the cases apart in the one script.
        in["mel" + n] = {{c.t, 16}, mel};
        // These literals restate the fixture's encoder geometry. A change to the fixture has to be
        // repeated here, or the reference computes another network.
        script += "r = ref.encode(inputs['mel" + n +
                  "'], inputs, dict(n_layers=3, context_size=4, n_heads=2, head_dim=8, max_pos_emb=6, conv_kernel=3, "
                  "window=2, indices=" +
                  list(c.indices) + "))\n";
        for (const char * key : {"cat", "logits", "blank", "mass", "bpe"})
            script += "outputs['" + std::string(key) + n + "'] = r['" + key + "']\n";
    }
    const auto want = test::run_numpy(script, in, kRef);
    const size_t classes = static_cast<size_t>(GraniteNarFixture{}.bpe_output_dim());
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        const std::string n = std::to_string(k);
        test::expect_close(got[k].cat, want.at("cat" + n).data, 2e-4f, 2e-4f, "enc.cat_out");
        test::expect_close(got[k].logits, want.at("logits" + n).data, 2e-4f, 2e-4f, "enc.ctc_logits");
        // The blank probabilities and window masses get tighter bounds than the captures and
        // logits, whose values aren't limited to the range of a probability.
        test::expect_close(got[k].blank, want.at("blank" + n).data, 1e-5f, 1e-4f, "enc.mid_blank_probs");
        test::expect_close(got[k].mass, want.at("mass" + n).data, 1e-5f, 1e-4f, "enc.bpe_window_mass");
        expect_argmax(got[k].ids, want.at("bpe" + n).data, classes, 1e-4f, "BPE ids");
    }
}

TEST(GraniteNarGraphs, MoreWindowsThanAChunkGiveSeveralArgmaxOutputsInOrder) {
    const Loaded l = load(GraniteNarFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const test::ContextPtr ctx = test::graph_context(size_t{32} << 20);
    // 600 frames in windows of 2 make 300 windows, more than one arg-max chunk of 256, so the
    // rest, 44, goes to a second output. The graph is only built, as the shapes alone show the
    // split.
    const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, 2 * 300, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_windows, 300);
    ASSERT_EQ(g.bpe_argmax.size(), 2u);
    EXPECT_EQ(g.bpe_argmax[0]->ne[0], 256);
    EXPECT_EQ(g.bpe_argmax[1]->ne[0], 44);
}

// With blocks of 4 and a rate of 2 each window gives 2 tokens, padded or not. Ten frames make 3
// windows with 2 frames of padding and 6 tokens; a single frame still gives 2 tokens.
struct ProjectorCase {
    const char * what;
    int32_t t;
    int32_t windows, tokens, pad;
};

TEST(GraniteNarGraphs, ProjectorMatchesTheReference) {
    const ProjectorCase cases[] = {
        {"a padded last window", 10, 3, 6, 2},
        {"whole windows", 8, 2, 4, 0},
        {"fewer frames than a window", 1, 1, 2, 3},
    };
    const GraniteNarFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    std::map<std::string, Array> in = test::fixture_arrays(f, "prj.");
    std::string script;
    std::vector<std::vector<float>> outputs, qformer;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const ProjectorCase & c = cases[k];
        SCOPED_TRACE(c.what);
        // Rows are 32 wide because the projector takes the encoder's two captured layers of width
        // 16 joined together.
        const std::vector<float> frames = test::random_values(static_cast<size_t>(c.t * 32), 11 + k, 1.0f);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const ProjectorGraph g = build_projector_graph(ctx.get(), l.m().weights, l.m().hparams, c.t);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.n_windows, c.windows);
        EXPECT_EQ(g.n_tokens, c.tokens);
        EXPECT_EQ(g.n_pad, c.pad);
        EXPECT_EQ(g.pad != nullptr, c.pad > 0);
        EXPECT_EQ(g.output->ne[0], f.lm.hidden);
        EXPECT_EQ(g.output->ne[1], c.tokens);
        // This tensor lies inside the graph, where the allocator may reuse its memory for later
        // nodes. Marking it as an output before allocation keeps its values readable after the
        // run.
        ggml_set_output(g.qformer_out);
        test::GraphInputs inputs = {{g.enc_in, frames}};
        if (g.pad) inputs.push_back({g.pad, std::vector<float>(static_cast<size_t>(c.pad * 16), 0.0f)});
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, inputs));
        outputs.push_back(test::read_floats(g.output));
        qformer.push_back(test::read_floats(g.qformer_out));
        const std::string n = std::to_string(k);
        in["frames" + n] = {{c.t, 32}, frames};
        script += "outputs['y" + n + "'], outputs['s" + n + "'] = ref.project(inputs['frames" + n +
                  "'], inputs, dict(eps=1e-6, block=4, rate=2, heads=2, n_caps=2, layers=2))\n";
    }
    const auto want = test::run_numpy(script, in, kRef);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        const std::string n = std::to_string(k);
        // The CPU's tanh GELU reads a half-precision table: a few 1e-4 off the exact curve.
        test::expect_close(outputs[k], want.at("y" + n).data, 1e-3f, 1e-3f, "proj.out");
        test::expect_close(qformer[k], want.at("s" + n).data, 1e-3f, 1e-3f, "proj.qformer.out");
    }
}

// One pairing of attention form and output mode, with its tolerance. Flash attention is allowed
// ten times the error of the explicit form.
struct DecoderCase {
    const char * what;
    bool flash;
    bool full_logits;
    float tol;
};

// Five audio rows and eight slots: every position attends every other, the multipliers of
// embeddings, attention and residual branches, the tied head, the logit divisor of the full form.
TEST(GraniteNarGraphs, DecoderMatchesTheReference) {
    const int na = 5, ns = 8, h = 32;
    const GraniteNarFixture f;
    const test::DecoderLmFixture lm = f.decoder();
    std::vector<float> ids;
    // Spreads the slot ids over the vocabulary, starting 11, 48, 85 before the remainder, and
    // keeps each one valid for the embedding lookup.
    for (int i = 0; i < ns; ++i) ids.push_back(static_cast<float>((37 * i + 11) % lm.vocab));
    const std::vector<float> audio = test::random_values(static_cast<size_t>(h * na), 21, 0.5f);
    std::map<std::string, Array> in = lm.reference_arrays([&](const std::string & n) { return f.values(n); });
    in["ids"] = {{ns}, ids};
    in["audio"] = {{na, h}, audio};
    // The reference runs once, since neither the attention form nor the output mode changes what
    // the network should compute. It returns logits before the divisor.
    const auto want =
        test::run_numpy("hp = " + lm.reference_hparams() +
                            "\noutputs['logits'] = ref.decode(inputs['audio'], inputs['ids'], inputs, hp)\n",
                        in, kRef);
    // Only the full-logits form is compared with the divided values. The arg-max form uses the
    // undivided ones, as a positive divisor doesn't change which class is largest.
    std::vector<float> scaled = want.at("logits").data;
    for (float & v : scaled) v /= f.logits_scaling;
    const DecoderCase cases[] = {
        {"explicit attention, full logits", false, true, 2e-3f},
        {"flash attention, full logits", true, true, 2e-2f},
        {"explicit attention, arg-max", false, false, 2e-3f},
        {"flash attention, arg-max", true, false, 2e-2f},
    };
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    for (const DecoderCase & c : cases) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const DecoderGraph g =
            build_decoder_graph(ctx.get(), l.m().decoder, l.m().hparams, na, ns, c.flash, c.full_logits);
        ASSERT_NE(g.graph, nullptr);
        // Exactly one of the two output modes may be present, so a caller can tell from the graph
        // which one to read.
        EXPECT_EQ(g.logits != nullptr, c.full_logits);
        EXPECT_EQ(g.argmax.empty(), c.full_logits);
        // Positions run on from the audio rows into the slots: 0 to 4 for audio, 5 to 12 for text.
        std::vector<float> positions;
        for (int i = 0; i < na + ns; ++i) positions.push_back(static_cast<float>(i));
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.audio_in, audio}, {g.text_ids, ids}, {g.positions, positions}}));
        if (c.full_logits) {
            EXPECT_EQ(std::string(g.logits->name), "dec.text_logits");
            test::expect_close(test::read_floats(g.logits), scaled, c.tol, c.tol, "dec.text_logits");
        } else {
            expect_argmax(test::read_floats(g.argmax[0]), want.at("logits").data, static_cast<size_t>(lm.vocab), c.tol,
                          "slot ids");
        }
    }
}

TEST(GraniteNarGraphs, BuildersRefuseBadArgumentsWithTheirMessage) {
    const Loaded l = load(GraniteNarFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const GraniteNarModel & m = l.m();
    // The faults go into copies of the hyper-parameters while the weights stay valid, so the
    // refusal has to come from the builders' own checks. In {1, 7} the first index exists, and the
    // message must name the second.
    GraniteNarHparams odd_heads = m.hparams, far_capture = m.hparams;
    odd_heads.prj_n_heads = 3;
    far_capture.layer_indices = {1, 7};
    struct Case {
        const char * what;
        // Tells whether the builder returned a graph. The lambdas hold references to the locals
        // above, so they must not outlive this test.
        std::function<bool(ggml_context *)> builds;
        std::string message;
    };
    const Case cases[] = {
        {"projector heads that do not divide",
         [&](ggml_context * c) { return build_projector_graph(c, m.weights, odd_heads, 10).graph != nullptr; },
         "granite_nar projector: prj_hidden (16) % n_heads (3) != 0"},
        {"a capture of no block",
         [&](ggml_context * c) { return build_encoder_graph(c, m.weights, far_capture, 8, false).graph != nullptr; },
         "granite_nar encoder: missing capture for layer index 7"},
        {"no audio rows",
         [&](ggml_context * c) {
             return build_decoder_graph(c, m.decoder, m.hparams, 0, 8, true, false).graph != nullptr;
         },
         "granite_nar decoder: invalid (n_audio=0, n_text=8)"},
        {"no slots",
         [&](ggml_context * c) {
             return build_decoder_graph(c, m.decoder, m.hparams, 4, 0, true, false).graph != nullptr;
         },
         "granite_nar decoder: invalid (n_audio=4, n_text=0)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        // A fresh capture for each case keeps a message logged by one case from satisfying the
        // next.
        test::LogCapture capture;
        EXPECT_FALSE(c.builds(ctx.get()));
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
    }
}

}  // namespace
}  // namespace sornak::granite_nar
