// The granite_speech graphs and the host tables they read, against a numpy reference written from
// the formulas: the stacked mel input, the relative rows and block masks (exact), the encoder with
// its mid-stack CTC self-conditioning and captured block outputs, the windowed Q-Former, and the
// prompt graph with the audio embeddings spliced in followed by one step; the builders' refusals.
#include "arch/granite/graphs.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "arch/granite/model.h"
#include "graph/shaw_attention.h"
#include "granite/conformer_encoder.h"
#include "granite/stacked_mel.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/granite_fixture.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/small_session.h"

namespace sornak::granite {
namespace {

using test::Array;
using test::GraniteFixture;

// The scripts below reach this module under the name ref: ref.encode, ref.project and ref.lm are
// the reference's side of each comparison.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/granite_ref.py";
using Loaded = test::LoadedModel<GraniteModel>;

Loaded load(const GraniteFixture & f) { return test::load_fixture<GraniteModel>(f, "granite.gguf"); }

// The graph inputs and read_floats carry floats even for row indices, so integer tables are
// converted before they are uploaded or compared. The small indices used here convert exactly.
std::vector<float> as_floats(const std::vector<int32_t> & v) { return std::vector<float>(v.begin(), v.end()); }

// Serves as the position input of the prompt graph: entry i is i, so a prompt of 16 rows gets
// positions 0 to 15.
std::vector<float> iota(int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(i));
    return v;
}

// Row r open on columns 0 … r.
std::vector<float> causal(int t) {
    std::vector<float> m;
    // The column is the inner loop because ggml's first dimension varies fastest. For t = 3 the
    // rows are (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0); the values are added to attention
    // scores, so 0 leaves a column open and -inf closes it.
    for (int r = 0; r < t; ++r)
        for (int c = 0; c < t; ++c) m.push_back(c <= r ? 0.0f : -INFINITY);
    return m;
}

// The block masks of T frames: zero but for the last block.
std::vector<float> block_masks(int t, int c) {
    // The block count is t / c rounded up, which needs t of at least 1: with t = 0 the size on the
    // next line would be negative before its cast. For t = 10 and c = 4 there are 3 blocks, so 32
    // zeros come first, then the mask of a last block with 10 - 8 = 2 real frames.
    const int nb = (t + c - 1) / c;
    std::vector<float> m(static_cast<size_t>(c * c * (nb - 1)), 0.0f);
    const std::vector<float> last = granite_family::last_block_mask(c, t - c * (nb - 1));
    m.insert(m.end(), last.begin(), last.end());
    return m;
}

// Writes the geometry as Python source that is pasted into the script. The list keeps a trailing
// comma, as in [2,1,], which Python accepts, and an empty list of captures becomes []. The layers
// keep the order the fixture lists them in.
std::string encoder_hparams(const GraniteFixture & f) {
    std::string cat = "[";
    for (const int32_t k : f.cat_hidden_layers) cat += std::to_string(k) + ",";
    return "dict(n_layers=" + std::to_string(f.enc_n_layers) + ", context_size=" + std::to_string(f.enc_context_size) +
           ", n_heads=" + std::to_string(f.enc_n_heads) + ", head_dim=" + std::to_string(f.enc_head_dim) +
           ", max_pos_emb=" + std::to_string(f.enc_max_pos_emb) + ", conv_kernel=" + std::to_string(f.enc_conv_kernel) +
           ", cat=" + cat + "])";
}

// Frees the cache when the scope ends, also when an ASSERT leaves the test early. It must not be
// copied, since both copies would then call kv_free on the same cache. The destructor also runs
// for a cache that was never initialized, as the refusal test below does with its empty one.
struct KvCacheOwner {
    KvCache c;
    ~KvCacheOwner() { causal_lm::kv_free(&c); }
};

TEST(GraniteGraphs, FramesStackInPairsAndAnOddLastFrameIsDropped) {
    // Three bands of five frames, band m of frame t holding 10 m + t.
    std::vector<float> mel;
    // The input is stored band by band, all frames of band 0 first, while the stacked output is
    // stored row by row; the stacking therefore transposes as well as pairs.
    for (int m = 0; m < 3; ++m)
        for (int t = 0; t < 5; ++t) mel.push_back(static_cast<float>(10 * m + t));
    std::vector<float> out;
    int32_t frames = 0;
    ASSERT_EQ(granite_family::stack_frame_pairs(mel, 3, 5, &out, &frames, "granite"), SORNAK_STATUS_OK);
    EXPECT_EQ(frames, 2);
    // Each row is two whole frames side by side: frame 0 (0, 10, 20) then frame 1 (1, 11, 21), and
    // likewise frames 2 and 3. Frame 4 has no partner, so 4, 14 and 24 do not appear.
    EXPECT_EQ(out, (std::vector<float>{0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23}));
    // Without two frames there is no pair to stack, and the call must report that instead of
    // returning zero rows as a success.
    for (const int n : {0, 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(granite_family::stack_frame_pairs(std::vector<float>(static_cast<size_t>(3 * n), 1.0f), 3, n, &out,
                                                    &frames, "granite"),
                  SORNAK_STATUS_INVALID_ARGUMENT);
    }
    // Through the model's front end: the stacked rows are its frames side by side.
    const Loaded l = load(GraniteFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> pcm = test::tone(4000);
    std::vector<float> direct;
    int n_mels = 0, n_frames = 0;
    // The plain front end gives the expected values, indexed by band and then frame, for the same
    // samples that stack_mel_frames is given next.
    ASSERT_EQ(l.m().frontend->compute(pcm.data(), pcm.size(), direct, n_mels, n_frames, 1, 0), 0);
    ASSERT_EQ(granite_family::stack_mel_frames(*l.m().frontend, pcm.data(), 4000, 1, &out, &frames, "granite"),
              SORNAK_STATUS_OK);
    ASSERT_EQ(frames, n_frames / 2);
    // A stacked row holds 16 values, two frames of the fixture's 8 bands.
    ASSERT_EQ(out.size(), static_cast<size_t>(frames * 16));
    // Only the first 2 * frames frames are compared, because an odd last one has no place in the
    // output. Frame 3, band 2 is expected at 1 * 16 + 1 * 8 + 2 = 26 and is read from 2 * n_frames
    // + 3 in the plain features.
    for (int t = 0; t < 2 * frames; ++t)
        for (int m = 0; m < 8; ++m)
            ASSERT_EQ(out[static_cast<size_t>((t / 2) * 16 + (t % 2) * 8 + m)],
                      direct[static_cast<size_t>(m * n_frames + t)]);
    // A hundred samples are too few here, and the refusal must come back through the model's front
    // end with the same status as a mel without a pair.
    EXPECT_EQ(granite_family::stack_mel_frames(*l.m().frontend, pcm.data(), 100, 1, &out, &frames, "granite"),
              SORNAK_STATUS_INVALID_ARGUMENT);
}

TEST(GraniteGraphs, BlockLayoutsAndMasksAreExact) {
    struct Case {
        int64_t frames;
        int32_t block;
        int32_t blocks, last_valid;
        int64_t padded;
    };
    // Five frames in blocks of 4 need 2 blocks, the last with 1 real frame, padded to 8. When the
    // blocks are exactly filled, last_valid is the full block size and not 0; only an input of no
    // frames gives zeros throughout.
    const Case cases[] = {{8, 4, 2, 4, 8}, {5, 4, 2, 1, 8}, {3, 4, 1, 3, 4}, {1, 1, 1, 1, 1}, {0, 4, 0, 0, 0}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.frames);
        const granite_family::BlockLayout l = granite_family::block_layout(c.frames, c.block);
        EXPECT_EQ(l.n_blocks, c.blocks);
        EXPECT_EQ(l.last_valid, c.last_valid);
        EXPECT_EQ(l.padded, c.padded);
    }
    const float inf = INFINITY;
    // Every row is the same, those of padded frames included: it is open on the real columns and
    // closed on the rest. No row is therefore closed completely, which would make its softmax
    // undefined.
    EXPECT_EQ(granite_family::last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
    EXPECT_EQ(granite_family::last_block_mask(3, 2), (std::vector<float>{0, 0, -inf, 0, 0, -inf, 0, 0, -inf}));
    // A count of 0, or one that reaches or passes the block size, means nothing is masked, so
    // these give a mask of zeros.
    for (const int valid : {0, 3, 4}) EXPECT_EQ(granite_family::last_block_mask(3, valid), std::vector<float>(9, 0.0f));
    // The relative rows around max_pos_emb: distances B − 1 … −(B − 1).
    EXPECT_EQ(granite_conformer::relative_rows(4, 6), (std::vector<int32_t>{9, 8, 7, 6, 5, 4, 3}));

    // The uploads of an encoder's tables: T = B + 1 gives two blocks, the second with one frame.
    const ggml_init_params params{ggml_tensor_overhead() * 8, nullptr, true};
    // The context is created with no_alloc set, so it holds tensor descriptions only. The tensors
    // need the backend buffer allocated below before anything can be uploaded to them.
    const test::ContextPtr ctx(ggml_init(params));
    // Five frames of width 16 in blocks of 4 are padded to 8, so the pad is 3 rows of 16, and the
    // mask has one plane for each of the two blocks.
    const granite_family::BlockAttention a = granite_family::new_block_attention(ctx.get(), 5, 16, 4, 2, 8);
    ASSERT_NE(a.zero_pad, nullptr);
    EXPECT_EQ(a.zero_pad->ne[0], 16);
    EXPECT_EQ(a.zero_pad->ne[1], 3);
    EXPECT_EQ(std::string(a.mask->name), "enc.last_block_mask");
    EXPECT_EQ(a.mask->ne[2], 2);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx.get(), test::cpu_backend());
    ASSERT_NE(buffer, nullptr);
    // Filling the buffer with non-zero bytes makes a skipped upload visible. Fresh memory is often
    // zero already, and the pad and most of the mask would then look right without having been
    // written.
    ggml_backend_buffer_clear(buffer, 0x55);
    granite_family::upload_block_attention(a, 6);
    EXPECT_EQ(test::read_floats(a.rows), as_floats(granite_conformer::relative_rows(4, 6)));
    EXPECT_EQ(test::read_floats(a.mask), block_masks(5, 4));
    EXPECT_EQ(test::read_floats(a.zero_pad), std::vector<float>(48, 0.0f));
    // The buffer is not held by a smart pointer. Only EXPECTs stand between its null check and
    // this line, so a failed comparison still reaches the release; an ASSERT put in between could
    // leave the test without it.
    ggml_backend_buffer_free(buffer);
    // Whole blocks need no pad.
    const test::ContextPtr whole(ggml_init(params));
    // Eight frames fill two blocks of 4. Only the null pointer is checked, so this context needs
    // no backend buffer.
    EXPECT_EQ(granite_family::new_block_attention(whole.get(), 8, 16, 4, 2, 8).zero_pad, nullptr);
}

// cat becomes the fixture's cat_hidden_layers and t is the number of stacked input rows. With
// blocks of 4, 10 rows need 2 rows of padding, 9 need 3 and 8 need none.
struct EncoderCase {
    const char * what;
    std::vector<int32_t> cat;
    int32_t t;
};

// Frames that need padding and frames that fill their blocks, captures before and after the
// self-conditioned block (in block order whatever the list's order), and none.
TEST(GraniteGraphs, EncoderMatchesTheReference) {
    const EncoderCase cases[] = {
        {"a capture of the self-conditioned block, padded frames", {1}, 10},
        {"two captures listed out of order, whole blocks", {2, 1}, 8},
        {"no captures", {}, 9},
    };
    // The encoder's tensors are the same whatever the captures: one reference run for all cases.
    std::map<std::string, Array> in = test::fixture_arrays(GraniteFixture{}, "enc.");
    // Each round adds its mel to the inputs and one line to the script, and numpy runs once after
    // the loop. The case number k ties mel, output and results[k] together, so every case has to
    // push exactly one result.
    std::string script;
    std::vector<std::vector<float>> results;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const EncoderCase & c = cases[k];
        SCOPED_TRACE(c.what);
        GraniteFixture f;
        f.cat_hidden_layers = c.cat;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        // The seed changes with k, so the cases do not share their input values.
        const std::vector<float> mel = test::random_values(static_cast<size_t>(c.t * 16), 7 + k, 1.0f);
        const test::ContextPtr ctx = test::graph_context(size_t{32} << 20);
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, c.t, false);
        ASSERT_NE(g.output, nullptr);
        EXPECT_EQ(std::string(g.output->name), "enc.out");
        EXPECT_EQ(g.output->ne[0], f.encoder_output_width());
        EXPECT_EQ(g.output->ne[1], c.t);
        EXPECT_EQ(g.attention.zero_pad != nullptr, c.t % 4 != 0);
        test::GraphInputs inputs = {{g.mel_in, mel},
                                    {g.attention.rows, as_floats(granite_conformer::relative_rows(4, 6))},
                                    {g.attention.mask, block_masks(c.t, 4)}};
        // The pad tensor exists only when the last block is short. When it does, it must be given
        // its zeros like any other input, because memory allocated for a graph is not cleared;
        // when it does not, a null tensor must stay out of the list.
        if (g.attention.zero_pad)
            inputs.push_back({g.attention.zero_pad,
                              std::vector<float>(static_cast<size_t>(ggml_nelements(g.attention.zero_pad)), 0.0f)});
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, inputs));
        // The values are copied out now because g.output belongs to this round's context, while
        // the comparison waits until the reference has run.
        results.push_back(test::read_floats(g.output));
        const std::string n = std::to_string(k);
        // The numpy shape is written slowest dimension first, {t, 16}, the reverse of ggml's
        // order, where the 16 values of a row are the first dimension. The flat data is the same
        // for both.
        in["mel" + n] = {{c.t, 16}, mel};
        script += "outputs['y" + n + "'] = ref.encode(inputs['mel" + n + "'], inputs, " + encoder_hparams(f) + ")\n";
    }
    const auto want = test::run_numpy(script, in, kRef);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        test::expect_close(results[k], want.at("y" + std::to_string(k)).data, 2e-4f, 2e-4f);
    }
}

// te is the number of encoder frames and the last three fields are the expected layout. Windows
// are te / window rounded up, pad fills the last one, and each window yields window / 2 audio
// rows. For window 6 and te 10 that is 2 windows, 12 - 10 = 2 pad frames and 2 * 3 = 6 rows.
struct ProjectorCase {
    const char * what;
    int window;
    int32_t te;
    int32_t windows, n_audio, pad;
};

TEST(GraniteGraphs, ProjectorMatchesTheReference) {
    // The window size and the frame count vary separately: 10 frames make two windows of 6 but one
    // window of 12, both with 2 pad frames and 6 audio rows. A single frame still gets a whole
    // window, with 5 pad frames.
    const ProjectorCase cases[] = {
        {"a padded last window", 6, 10, 2, 6, 2},
        {"whole windows", 6, 12, 2, 6, 0},
        {"six queries a window, the stored three twice", 12, 10, 1, 6, 2},
        {"fewer frames than a window", 6, 1, 1, 3, 5},
    };
    std::map<std::string, Array> in = test::fixture_arrays(GraniteFixture{}, "proj.");
    std::string script;
    std::vector<std::vector<float>> outputs, qformer;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const ProjectorCase & c = cases[k];
        SCOPED_TRACE(c.what);
        GraniteFixture f;
        f.window_size = c.window;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const int e = f.encoder_output_width();
        const std::vector<float> frames = test::random_values(static_cast<size_t>(c.te * e), 11 + k, 1.0f);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const ProjectorGraph g = build_projector_graph(ctx.get(), l.m().weights, l.m().hparams, c.te);
        ASSERT_NE(g.output, nullptr);
        EXPECT_EQ(g.n_windows, c.windows);
        EXPECT_EQ(g.n_audio, c.n_audio);
        EXPECT_EQ(g.n_pad, c.pad);
        EXPECT_EQ(g.enc_pad != nullptr, c.pad > 0);
        EXPECT_EQ(g.output->ne[0], f.lm.hidden);
        EXPECT_EQ(g.output->ne[1], c.n_audio);
        // The Q-Former output is kept only while dumping; keep it here.
        ggml_set_output(g.qformer_out);
        test::GraphInputs inputs = {{g.enc_in, frames}};
        // As in the encoder, the pad is an input only when the last window is short, and then it
        // has to be filled with zeros explicitly.
        if (g.enc_pad) inputs.push_back({g.enc_pad, std::vector<float>(static_cast<size_t>(c.pad * e), 0.0f)});
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, inputs));
        outputs.push_back(test::read_floats(g.output));
        // This intermediate result can be read only because it was marked as an output, which
        // keeps the allocator from reusing its memory. Comparing it as well as the final output
        // shows on which side of the Q-Former's end a difference arises.
        qformer.push_back(test::read_floats(g.qformer_out));
        const std::string n = std::to_string(k);
        in["frames" + n] = {{c.te, e}, frames};
        // The query count is derived from the window, but the head count, epsilon and layer count
        // are literals. They describe the fixture's projector and have to be changed together with
        // it.
        script += "outputs['y" + n + "'], outputs['h" + n + "'] = ref.project(inputs['frames" + n +
                  "'], inputs, dict(window=" + std::to_string(c.window) + ", queries=" + std::to_string(c.window / 2) +
                  ", prj_heads=2, prj_eps=1e-6, prj_layers=2))\n";
    }
    const auto want = test::run_numpy(script, in, kRef);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        const std::string n = std::to_string(k);
        test::expect_close(outputs[k], want.at("y" + n).data, 2e-4f, 2e-4f, "proj.out");
        test::expect_close(qformer[k], want.at("h" + n).data, 2e-4f, 2e-4f, "proj.qformer.out");
    }
}

// tol goes with kv_type: the F32 case is held to 2e-3, while the F16 cases get 3e-2 because the
// cache rounds keys and values to half precision.
struct PrefillCase {
    const char * what;
    bool tied;
    bool flash;
    int32_t kv_type;  // 0 F32, 1 F16
    bool last_row_only;
    float tol;
};

// A prompt of 5 tokens, 7 audio rows and 4 tokens (T = 16), then one step at position 16: the
// multipliers of embeddings, attention, residual branches and logits, against the reference.
TEST(GraniteGraphs, PrefillAndStepMatchTheReference) {
    // The audio takes rows 5 to 11 and the text resumes at row 12. The reference script below
    // repeats 5 and 12 as literals, so a change to these lengths must be made there too.
    const int prefix = 5, n_audio = 7, suffix = 4, t = prefix + n_audio + suffix, h = 32;
    std::vector<float> ids;
    // Text rows get the ids 97 to 101 and 109 to 112. The audio rows hold 0 only as a placeholder,
    // since their embeddings are replaced by the audio features and the id must not influence the
    // result.
    for (int i = 0; i < t; ++i) ids.push_back(static_cast<float>(i < prefix || i >= prefix + n_audio ? 97 + i : 0));
    const std::vector<float> audio = test::random_values(static_cast<size_t>(h * n_audio), 21, 0.5f);
    // The character's code, 113, is used directly as a token id. It continues the 97 + i pattern
    // at position 16.
    const int32_t next = 'q';
    const PrefillCase cases[] = {
        {"separate head, plain attention, F32 cache", false, false, 0, true, 2e-3f},
        {"tied head, flash attention, F16 cache", true, true, 1, true, 3e-2f},
        {"every row through the blocks, as when dumping", false, true, 1, false, 3e-2f},
    };
    // The reference once, for the separate head and for the tied one.
    const GraniteFixture untied;
    const test::DecoderLmFixture lm = untied.decoder();
    std::map<std::string, Array> in = lm.reference_arrays([&](const std::string & n) { return untied.values(n); });
    // The separate head is passed as W and not as head, because the script takes the tied logits
    // first and only then sets inputs['head']. Under the name head it would already be present for
    // the tied results.
    in["W"] = {{lm.vocab, h}, untied.values("dec.output.weight")};
    in["ids"] = {{t}, ids};
    in["audio"] = {{n_audio, h}, audio};
    // One pass through the blocks serves both heads, since the head matters only when hidden
    // states become logits. decode_prompt returns the cache that decode_token continues from,
    // mirroring the prefill and step graphs.
    const auto want = test::run_numpy("hp = " + lm.reference_hparams() +
                                          "\n"
                                          "ids = inputs['ids'].astype(int)\n"
                                          "x = inputs['E'][ids]\n"
                                          "x = np.concatenate([x[:5], inputs['audio'], x[12:]])\n"
                                          "x, cache = ref.lm.decode_prompt(x, inputs, hp)\n"
                                          "y = ref.lm.decode_token(" +
                                          std::to_string(next) +
                                          ", len(ids), inputs, hp, cache)\n"
                                          "outputs['prefill.tied'] = ref.lm.logits(x[-1], inputs, hp)\n"
                                          "outputs['step.tied'] = ref.lm.logits(y[-1], inputs, hp)\n"
                                          "inputs['head'] = inputs['W']\n"
                                          "outputs['prefill.head'] = ref.lm.logits(x[-1], inputs, hp)\n"
                                          "outputs['step.head'] = ref.lm.logits(y[-1], inputs, hp)\n",
                                      in, kRef);
    for (const PrefillCase & c : cases) {
        SCOPED_TRACE(c.what);
        GraniteFixture f;
        f.tied = c.tied;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const std::string head = c.tied ? ".tied" : ".head";
        // Every case starts from a new cache, so no keys or values from another case can be read.
        // It is declared before the graph contexts and therefore outlives the graphs that use it.
        KvCacheOwner kv;
        ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, c.kv_type));
        {
            // The inner scope ends the prefill's context and run before the step graph is built.
            // Only the cache passes from one to the other, so the step result also checks what the
            // prefill wrote there.
            const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
            const PrefillGraph g = build_prefill_graph(ctx.get(), l.m().decoder, kv.c, t, n_audio, prefix, suffix,
                                                       c.flash, c.last_row_only);
            ASSERT_NE(g.logits, nullptr);
            EXPECT_EQ(std::string(g.logits->name), "dec.logits_raw");
            // The flag changes how many rows leave the blocks, 1 or all 16. The logits are
            // compared with the reference's last row in both cases.
            EXPECT_EQ(g.blocks.last->ne[1], c.last_row_only ? 1 : t);
            test::BuiltGraph run;
            ASSERT_TRUE(run.run(
                g.graph, {{g.input_ids, ids}, {g.audio_features, audio}, {g.positions, iota(t)}, {g.mask, causal(t)}}));
            test::expect_close(test::read_floats(g.logits), want.at("prefill" + head).data, c.tol, c.tol, "prefill");
        }
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const DecoderStepGraph g = build_step_graph(ctx.get(), l.m().decoder, kv.c, 64, c.flash);
        ASSERT_NE(g.argmax, nullptr);
        std::vector<float> mask(64, -INFINITY);
        // The step sees 17 cells, the 16 of the prompt and its own at index 16, hence <= t. Cells
        // 17 to 63 have not been written in this case and must stay closed.
        for (int i = 0; i <= t; ++i) mask[static_cast<size_t>(i)] = 0.0f;
        test::BuiltGraph run;
        // The new token's position and its cache cell are both 16, the first free one after the
        // prompt. The prefill must have run before this, or the open cells would hold nothing
        // meaningful.
        ASSERT_TRUE(run.run(g.graph, {{g.input_id, {static_cast<float>(next)}},
                                      {g.position, {static_cast<float>(t)}},
                                      {g.kv_idx, {static_cast<float>(t)}},
                                      {g.mask, mask}}));
        test::expect_close(test::read_floats(g.logits), want.at("step" + head).data, c.tol, c.tol, "step");
    }
}

TEST(GraniteGraphs, BuildersRefuseBadArgumentsWithTheirMessage) {
    const Loaded l = load(GraniteFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const GraniteModel & m = l.m();
    // Three caches for three kinds of refusal: kv is usable with 64 cells, empty is deliberately
    // left uninitialized, and batched is made for a batch of 2.
    KvCacheOwner kv, empty, batched;
    ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, 1));
    ASSERT_TRUE(causal_lm::kv_init_batched(&batched.c, test::cpu_backend(), 64, 2, 8, 2, 2, 1));
    // A changed copy of the hyperparameters leaves the loaded model as it is for the other cases.
    // Three heads cannot share the projector's width of 16.
    GraniteHparams odd_heads = m.hparams;
    odd_heads.prj_n_heads = 3;
    struct Case {
        const char * what;
        // Returns whether a graph was built. A refusal shows as a null graph in the returned
        // struct together with a logged message, and both are checked.
        std::function<bool(ggml_context *)> builds;
        std::string message;
    };
    // The remaining arguments are kept consistent, so the refusal comes from the check that is
    // meant. In the case past the cache, 60 + 2 + 3 does equal 65 and only the 64 cells are
    // exceeded; in the short prompt, 5 + 7 + 4 = 16 contradicts the 15 that is passed.
    const Case cases[] = {
        {"projector heads that do not divide",
         [&](ggml_context * c) { return build_projector_graph(c, m.weights, odd_heads, 10).graph != nullptr; },
         "granite projector: prj_hidden (16) not divisible by n_heads (3)"},
        {"no audio rows",
         [&](ggml_context * c) { return build_prefill_graph(c, m.decoder, kv.c, 8, 0, 8, 0, true).graph != nullptr; },
         "granite decoder: invalid arg (T_prompt=8, n_audio=0)"},
        {"a prompt one token short",
         [&](ggml_context * c) { return build_prefill_graph(c, m.decoder, kv.c, 15, 7, 5, 4, true).graph != nullptr; },
         "granite decoder: prefix(5)+n_audio(7)+suffix(4) != T_prompt(15)"},
        {"prefill without a cache",
         [&](ggml_context * c) {
             // The lengths add up, 3 + 2 + 3 = 8, which leaves the uninitialized cache as the only
             // reason to refuse.
             return build_prefill_graph(c, m.decoder, empty.c, 8, 2, 3, 3, true).graph != nullptr;
         },
         "granite decoder: kv_cache not initialized"},
        {"prompt past the cache",
         [&](ggml_context * c) { return build_prefill_graph(c, m.decoder, kv.c, 65, 2, 60, 3, true).graph != nullptr; },
         "granite decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {"step window 0",
         [&](ggml_context * c) { return build_step_graph(c, m.decoder, kv.c, 0, true).graph != nullptr; },
         "granite step: invalid arg (max_n_kv=0)"},
        {"step window past the cache",
         [&](ggml_context * c) { return build_step_graph(c, m.decoder, kv.c, 65, true).graph != nullptr; },
         "granite step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"batched prefill without flash",
         [&](ggml_context * c) {
             return build_prefill_graph_batched(c, m.decoder, batched.c, 8, 2, 2, false).graph != nullptr;
         },
         "granite prefill(batched): requires use_flash"},
        {"batched step of another batch",
         [&](ggml_context * c) {
             // The cache was made for 2 utterances and the step asks for 3; the message gives both
             // numbers.
             return build_step_graph_batched(c, m.decoder, batched.c, 8, 3, true).graph != nullptr;
         },
         "granite step(batched): kv_cache.n_batch=2 != 3"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case keeps tensors left by a refused build away from the next
        // one.
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        // The capture has to exist before the builder logs. Having one for each case means a
        // message from an earlier case cannot satisfy this one.
        test::LogCapture capture;
        EXPECT_FALSE(c.builds(ctx.get()));
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
    }
}

}  // namespace
}  // namespace sornak::granite
