// The FastConformer encoder graph against an independent numpy forward pass of the same weights,
// stage by stage, for every attention geometry; the geometry choices at the lengths where they
// switch; and the build's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_fixture.h"
#include "fastconformer/encoder_graph.h"
#include "graph/helpers.h"
#include "support/log_capture.h"

namespace sornak::test {
namespace {

using fastconformer::EncoderGraph;
using fastconformer::EncoderHparams;

// Mel frames whose subsampled length is exactly t.
int mel_frames_for(const EncoderHparams & hp, int t) {
    // Tries lengths upwards and returns the smallest that fits: t = 9 gives 65 in the regular
    // style (65, 33, 17, 9) and 58 in the chunked one (58, 30, 16, 9). A length never falls below
    // 1 here, so t must be at least 1 or the loop does not end.
    for (int n = 1;; ++n) {
        int x = n;
        for (int i = 0; i < 3; ++i)
            x = hp.att_context_style == fastconformer::kAttChunkedLimited ? x / 2 + 1 : (x - 1) / 2 + 1;
        if (x == t) return n;
    }
}

// Python spells its literals with a capital letter, and the result is pasted into a script.
std::string py_bool(bool b) { return b ? "True" : "False"; }

// Writes the settings as a Python dict literal for the reference call. A setting that changes the
// forward pass has to be added here too, or the two sides compute different things. The 'kestrel'
// entry is true only for length masking without transformers_masking.
std::string py_hparams(const EncoderHparams & hp) {
    const char * style = hp.att_context_style == fastconformer::kAttChunkedLimited ? "chunked_limited" : "regular";
    return "{'d_model': " + std::to_string(hp.d_model) + ", 'n_heads': " + std::to_string(hp.n_heads) +
           ", 'conv_kernel': " + std::to_string(hp.conv_kernel) + ", 'n_layers': " + std::to_string(hp.n_layers) +
           ", 'style': '" + style + "', 'left': " + std::to_string(hp.att_context_left) +
           ", 'right': " + std::to_string(hp.att_context_right) + ", 'xscaling': " + py_bool(hp.xscaling) +
           ", 'use_bias': " + py_bool(hp.use_bias) + ", 'conv_left': " + std::to_string(hp.conv_context_left) +
           ", 'conv_right': " + std::to_string(hp.conv_context_right) +
           ", 'layer_norm_conv': " + py_bool(hp.conv_norm_type == fastconformer::kConvLayerNorm) +
           ", 'kestrel': " + py_bool(hp.length_masking && !hp.transformers_masking) + "}";
}

// Adds nothing to GraphTest but a suite name; the random source rnd_ is inherited.
class EncoderGraphTest : public GraphTest {};

// The rows below fill the fields by position and leave out the tail, so a new field belongs at the
// end with a default that keeps the existing cases as they are.
struct ForwardCase {
    const char * what;
    int style;  // parakeet::AttContextStyle
    // -1 on a side means no limit on that side.
    int left, right;
    int t;  // encoder frames
    bool flash = false;
    bool layer_norm = false;
    bool biases = true;
    // For kernel 5, 4 and 0 put all the context on the left, which makes the convolution causal.
    int conv_left = -1, conv_right = -1;
    bool prompt = false;
    int valid_mel = 0;  // > 0: length masking with this many valid mel frames
    // An expectation, not a request: the builder picks windows from the style, the context and the
    // length, and the test checks its choice.
    bool windowed = false;
    const char * backend = nullptr;  // "CPU": a CPU primary's own kernels
};

// Each case builds the graph, fills the inputs it has, and puts together a Python call with
// matching arguments. One compute then yields all stages, which are compared by name, so the first
// stage to differ points to the faulty part.
TEST_F(EncoderGraphTest, MatchesTheNumpyForwardPassStageByStage) {
    const ForwardCase cases[] = {
        {"full attention", fastconformer::kAttRegular, -1, -1, 9},
        {"limited context, plain", fastconformer::kAttRegular, 3, 2, 9},
        {"limited context, left below right", fastconformer::kAttRegular, 1, 3, 9},
        {"limited context, windowed", fastconformer::kAttRegular, 3, 2, 24, false, false, true, -1, -1, false, 0, true},
        {"chunked, full chunk mask", fastconformer::kAttChunkedLimited, 2, 1, 9},
        {"chunked, windowed", fastconformer::kAttChunkedLimited, 2, 1, 50, false, false, true, -1, -1, false, 0, true},
        {"chunked, unlimited left", fastconformer::kAttChunkedLimited, -1, 1, 9},
        {"layer-norm conv, no biases, causal conv", fastconformer::kAttRegular, -1, -1, 9, false, true, false, 4, 0},
        {"flash attention", fastconformer::kAttRegular, 3, 2, 9, true},
        {"prompt", fastconformer::kAttRegular, -1, -1, 9, false, false, true, -1, -1, true},
        {"length masks", fastconformer::kAttRegular, -1, -1, 9, false, false, true, -1, -1, false, 50},
        {"CPU primary, length masks", fastconformer::kAttRegular, -1, -1, 9, false, false, true, -1, -1, false, 50,
         false, "CPU"},
        {"CPU primary, chunked, causal conv, no biases", fastconformer::kAttChunkedLimited, 2, 1, 9, false, false,
         false, 4, 0, false, 0, false, "CPU"},
    };
    for (const ForwardCase & c : cases) {
        SCOPED_TRACE(c.what);
        // One of the two variables is set to 1 in each case, so the case and not the default
        // decides whether flash attention is used. Both must be in place before the graph is
        // built.
        ScopedEnv no_flash("SORNAK_NO_FLASH", c.flash ? nullptr : "1");
        ScopedEnv force_flash("SORNAK_FORCE_FLASH", c.flash ? "1" : nullptr);
        EncoderHparams hp = tiny_encoder_hparams();
        hp.att_context_style = static_cast<fastconformer::AttContextStyle>(c.style);
        hp.att_context_left = c.left;
        hp.att_context_right = c.right;
        hp.conv_norm_type = c.layer_norm ? fastconformer::kConvLayerNorm : fastconformer::kConvBatchNorm;
        hp.use_bias = c.biases;
        hp.conv_context_left = c.conv_left;
        hp.conv_context_right = c.conv_right;
        // The length-mask cases need this flag and the build option further down together: the
        // flag reaches the reference through py_hparams, the option goes to the graph build.
        hp.length_masking = c.valid_mel > 0;
        if (c.prompt) {
            hp.has_prompt = true;
            hp.num_prompts = 5;
            hp.prompt_hidden = 12;
        }
        GraphRun g;
        // Built only after hp is complete, since the style, the norm type, the biases and the
        // prompt settings decide which weights exist and how large they are.
        EncoderFixture f(rnd_, g, hp);
        const int n_mel = mel_frames_for(hp, c.t);
        const std::vector<float> mel = rnd_.values(static_cast<size_t>(n_mel * hp.num_mels), 1.0f);
        const uint64_t options = c.valid_mel > 0 ? fastconformer::kEncoderLengthMasks : 0;
        EncoderGraph e = fastconformer::build_encoder_graph(g.ctx(), f.w, hp, n_mel, 0, c.backend, nullptr, 1, options);
        ASSERT_NE(e.graph, nullptr);
        ASSERT_EQ(e.output->ne[1], c.t);
        // The same context can go either way: 3 left and 2 right stays plain at 9 frames and is
        // windowed at 24.
        EXPECT_EQ(e.window_chunk > 0, c.windowed);
        g.set(e.mel_in, mel);
        std::vector<float> table, inv, mask;
        fastconformer::fill_encoder_pos_table(e, hp, table, inv);
        g.set(e.pos_emb_in, table);
        // Only some geometries have this input; plain limited and full attention work without it.
        if (e.chunk_mask_in) {
            fastconformer::fill_encoder_chunk_mask(e, hp, c.t, mask);
            g.set(e.chunk_mask_in, mask);
        }
        // The call is left open here: the length and prompt branches append their arguments, and
        // the closing bracket follows after both.
        std::string call = "o = ref.encoder(inputs['mel'], inputs, " + py_hparams(hp);
        if (c.valid_mel > 0) {
            // Valid lengths after each stage; the extent masks cover the whole input.
            int v = c.valid_mel, x = n_mel;
            const PreEncodeMasks & m = e.pre_encode_masks;
            ggml_tensor * valid[] = {m.valid_mask_s1, m.valid_mask_s2, m.valid_mask_s3};
            ggml_tensor * extent[] = {nullptr, m.extent_mask_s2, m.extent_mask_s3};
            for (int s = 0; s < 3; ++s) {
                // This is the rounding of the regular style, so a length-mask case must not use
                // the chunked one.
                v = (v - 1) / 2 + 1;
                x = (x - 1) / 2 + 1;
                // Fills one mask with ones for the first len frames and zeros after them, once its
                // length has been checked against the stage.
                auto rows = [&](ggml_tensor * t, int len) {
                    ASSERT_NE(t, nullptr);
                    ASSERT_EQ(t->ne[1], x);
                    std::vector<float> r(static_cast<size_t>(x));
                    for (int i = 0; i < x; ++i) r[static_cast<size_t>(i)] = i < len ? 1.0f : 0.0f;
                    g.set(t, r);
                };
                rows(valid[s], v);
                // The length passed is the full extent, so this mask is all ones. The first stage
                // has no such mask, hence the null entry.
                if (extent[s]) rows(extent[s], x);
            }
            ASSERT_NE(e.attn_pad_mask_in, nullptr);
            ASSERT_NE(e.conv_pad_mask_in, nullptr);
            std::vector<float> key(static_cast<size_t>(c.t)), keep(static_cast<size_t>(c.t));
            for (int i = 0; i < c.t; ++i) {
                // The attention mask is added to the scores, so 0 leaves a frame alone and -1e30
                // takes its softmax weight to zero. The convolution mask is multiplied in, so it
                // uses 1 and 0. Here frames 0 to 6 are kept and 7 and 8 are masked.
                key[static_cast<size_t>(i)] = i < v ? 0.0f : -1e30f;
                keep[static_cast<size_t>(i)] = i < v ? 1.0f : 0.0f;
            }
            g.set(e.attn_pad_mask_in, key);
            g.set(e.conv_pad_mask_in, keep);
            call += ", valid_mel=" + std::to_string(c.valid_mel);
        }
        const int prompt_id = 3;
        if (c.prompt) {
            ASSERT_NE(e.prompt_in, nullptr);
            // The same prompt holds for the whole input, so the one-hot row is repeated for each
            // frame: with 5 prompts and id 3, the ones sit at 3, 8, 13 and so on.
            std::vector<float> onehot(static_cast<size_t>(hp.num_prompts * c.t), 0.0f);
            for (int t = 0; t < c.t; ++t) onehot[static_cast<size_t>(t * hp.num_prompts + prompt_id)] = 1.0f;
            g.set(e.prompt_in, onehot);
            call += ", prompt_id=" + std::to_string(prompt_id);
            // With a prompt the output is the tensor after the prompt layers, while the plain
            // encoder result stays readable as final.
            EXPECT_EQ(e.output, e.prompted);
        } else {
            EXPECT_EQ(e.output, e.final);
        }
        // Copies the returned entries under their own names, which must match the stage names
        // below, since the comparison looks them up by name.
        call += ")\nfor k, v in o.items(): outputs[k] = v\n";

        // s0 to s4 follow the first block from the inside: feed-forward, attention, convolution,
        // second feed-forward, output norm. The b entries added next are the outputs of whole
        // blocks.
        std::vector<std::pair<std::string, ggml_tensor *>> stages = {{"pre_encode", e.pre_encode_out},
                                                                     {"s0", e.block0_ff1},
                                                                     {"s1", e.block0_attn},
                                                                     {"s2", e.block0_conv},
                                                                     {"s3", e.block0_ff2},
                                                                     {"s4", e.block0_out},
                                                                     {"final", e.final}};
        for (size_t i = 0; i < e.block_outputs.size(); ++i)
            stages.emplace_back("b" + std::to_string(i), e.block_outputs[i]);
        if (e.prompted) stages.emplace_back("prompted", e.prompted);
        // Intermediate results are asked for as outputs as well, because ggml can reuse the memory
        // of a tensor that nothing needs any more.
        std::vector<ggml_tensor *> outs;
        for (const auto & s : stages) {
            ASSERT_NE(s.second, nullptr) << s.first;
            outs.push_back(s.second);
        }
        // With three blocks the middle one has index 1 and the last one index 2; both checks rely
        // on n_layers = 3.
        EXPECT_EQ(e.mid_out, e.block_outputs[1]);
        EXPECT_EQ(e.last_out, e.block_outputs[2]);
        ASSERT_TRUE(g.compute(outs));
        const auto ref = run_numpy(call, f.with({{"mel", arr({1, 1, hp.num_mels, n_mel}, mel)}}), kFastConformerRef);
        // The wider bound covers all stages of the flash case, including those before the
        // attention.
        const float tol = c.flash ? 3e-3f : 1e-4f;  // flash attention rounds to F16
        for (const auto & s : stages) expect_close(g.read(s.second), ref.at(s.first).data, tol, tol, s.first);
    }
}

// Builds only (no data), for the geometry at a given encoder length.
struct Built {
    GraphRun g;
    EncoderGraph e;
    // The fixture goes away when the constructor ends. That is fine because its tensors, and the
    // graph built on them, live in the context of g, which is kept as a member next to e.
    Built(Randoms & rnd, const EncoderHparams & hp, int t, uint64_t options = 0) {
        EncoderFixture f(rnd, g, hp);
        e = fastconformer::build_encoder_graph(g.ctx(), f.w, hp, mel_frames_for(hp, t), 0, nullptr, nullptr, 1,
                                               options);
    }
};

TEST_F(EncoderGraphTest, AttentionGeometrySwitchesAtTheDocumentedLengths) {
    struct Case {
        int style, left, right, t;
        bool full;
        // Rows of the position table, one for each relative offset: 2 * T - 1 when any pair of
        // frames can meet (300 gives 599), left + right + 1 for plain limited context (2 + 5 + 1 =
        // 8), and w + u - 1 for windows (640 + 128 - 1 = 767).
        int64_t rows;
        // u is the number of frames a window answers for and w the number it looks at. Chunked 70
        // and 13 gives u = 13 + 1 = 14 and w = 70 + 14 = 84; both are 0 without windows.
        int u, w;
        // For windows this is w, u, 1 and the number of windows, rounded up: 641 / 128 gives 6 and
        // 1009 / 14 gives 73. The unwindowed chunked style has one T by T mask.
        std::vector<int64_t> mask;  // empty: none
    };
    const int R = fastconformer::kAttRegular, C = fastconformer::kAttChunkedLimited;
    // The rows come in pairs around a switch. With 256 on both sides, 257 frames all see each
    // other, so attention is full; at 258 the ends no longer do. Windows begin at 641, one frame
    // more than a window of 640 holds. Chunked attention changes between 1008 and 1009.
    const Case cases[] = {
        {R, 256, 256, 257, true, 513, 0, 0, {}},
        {R, 256, 256, 258, false, 513, 0, 0, {}},
        {R, 256, 256, 640, false, 513, 0, 0, {}},
        {R, 256, 256, 641, false, 767, 128, 640, {640, 128, 1, 6}},
        {R, 2, 5, 300, false, 8, 0, 0, {}},
        {R, -1, -1, 300, false, 599, 0, 0, {}},
        {C, 70, 13, 1008, false, 2015, 0, 0, {1008, 1008, 1, 1}},
        {C, 70, 13, 1009, false, 97, 14, 84, {84, 14, 1, 73}},
        {C, -1, 13, 40, false, 79, 0, 0, {40, 40, 1, 1}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE("style " + std::to_string(c.style) + " [" + std::to_string(c.left) + ", " +
                     std::to_string(c.right) + "] T=" + std::to_string(c.t));
        EncoderHparams hp = tiny_encoder_hparams();
        // Only the geometry is read, so one block is enough even for the long inputs.
        hp.n_layers = 1;
        hp.att_context_style = static_cast<fastconformer::AttContextStyle>(c.style);
        hp.att_context_left = c.left;
        hp.att_context_right = c.right;
        Built b(rnd_, hp, c.t);
        ASSERT_NE(b.e.graph, nullptr);
        ASSERT_EQ(b.e.output->ne[1], c.t);
        EXPECT_EQ(b.e.full_attention, c.full);
        EXPECT_EQ(b.e.pos_emb_in->ne[1], c.rows);
        EXPECT_EQ(b.e.window_chunk, c.u);
        EXPECT_EQ(b.e.window_length, c.w);
        if (c.mask.empty()) {
            EXPECT_EQ(b.e.chunk_mask_in, nullptr);
        } else {
            ASSERT_NE(b.e.chunk_mask_in, nullptr);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(b.e.chunk_mask_in->ne[i], c.mask[static_cast<size_t>(i)]) << i;
        }
    }
}

// A refusal must return a null graph and also log the reason, so both are checked.
TEST_F(EncoderGraphTest, RefusesWhatItCannotBuild) {
    struct Case {
        const char * what;
        int mels, factor, frames;
        const char * message;
    };
    const Case cases[] = {
        {"100 mel bins", 100, 8, 64, "parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"},
        {"factor 4", 16, 4, 64, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"no frames", 16, 8, 0, "parakeet encoder: invalid arg"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        EncoderHparams hp = tiny_encoder_hparams();
        hp.num_mels = c.mels;
        hp.subsampling_factor = c.factor;
        GraphRun g;
        // Uses the valid settings rather than hp, so the refused values reach only the builder and
        // not the sizes of the weights.
        EncoderFixture f(rnd_, g, tiny_encoder_hparams());
        LogCapture log;
        EncoderGraph e = fastconformer::build_encoder_graph(g.ctx(), f.w, hp, c.frames, 0, nullptr, nullptr, 1, 0);
        EXPECT_EQ(e.graph, nullptr);
        EXPECT_TRUE(log.contains(c.message));
    }
    // 120 bins are a multiple of eight.
    EncoderHparams hp = tiny_encoder_hparams();
    // Three halvings give 60, 30 and 15, so the odd final extent must be accepted too.
    hp.num_mels = 120;
    GraphRun g;
    EncoderFixture f(rnd_, g, hp);
    EXPECT_NE(fastconformer::build_encoder_graph(g.ctx(), f.w, hp, 64, 0, nullptr, nullptr, 1, 0).graph, nullptr);
}

TEST_F(EncoderGraphTest, LongInputsGetAContextAndGraphOfTheirSize) {
    // Wide enough that the pre-encode works in its smallest time chunks: 30 minutes of audio make
    // far more nodes than a fixed-size graph holds.
    EncoderHparams hp = tiny_encoder_hparams();
    hp.num_mels = 128;
    hp.subsampling_channels = 256;
    hp.att_context_left = hp.att_context_right = 256;
    GraphRun g;
    EncoderFixture f(rnd_, g, hp);
    // The weights are shared by the three builds, while each build gets a context of its own.
    for (const int seconds : {1, 60, 1800}) {
        SCOPED_TRACE(seconds);
        // 100 mel frames for each second and one more, so 1800 seconds make 180001 frames.
        const int n_frames = seconds * 100 + 1;
        const size_t bytes = fastconformer::encoder_context_bytes(f.w, hp, n_frames, 1);
        // The last field is no_alloc: the context holds only tensor and graph records and no data,
        // so the estimate has to cover the records alone.
        ggml_context * ctx = ggml_init({bytes, nullptr, true});
        ASSERT_NE(ctx, nullptr);
        const EncoderGraph e = fastconformer::build_encoder_graph(ctx, f.w, hp, n_frames, 0, nullptr, nullptr, 1, 0);
        ASSERT_NE(e.graph, nullptr);
        // A negative index counts from the end, so this checks that the output is the last node of
        // the graph.
        EXPECT_EQ(ggml_graph_node(e.graph, -1), e.output);
        // Nodes and leaves together fit the size the run's scheduler is made with.
        EXPECT_LE(graph_tensor_count({e.output}), static_cast<size_t>(ggml_graph_size(e.graph)));
        // Shows that the longest input really needs more than 8192 nodes; otherwise the size check
        // above would prove little.
        if (seconds == 1800) {
            EXPECT_GT(ggml_graph_n_nodes(e.graph), 8192);
        }
        ggml_free(ctx);
    }
}

// Each kernel adds its result to x before the next one reads it, so swapping two kernels changes
// the output.
TEST_F(EncoderGraphTest, SpeakerKernelsAddTheirFeedForwardInListOrder) {
    // Two layer-0 kernels, the second with a background kernel, and one of layer 1 that must not act.
    const int64_t d = 8, t = 5;
    for (const bool masks : {false, true}) {
        SCOPED_TRACE(masks ? "masks" : "no masks");
        GraphRun g;
        std::map<std::string, Array> in;
        auto add = [&](const std::string & name, std::vector<int64_t> shape, float scale) {
            Tensor x = rand(g, std::move(shape), scale);
            in[name] = arr(x);
            return x.t;
        };
        std::vector<fastconformer::SpeakerKernel> kernels;
        const bool bg[] = {false, true, false};
        // The third kernel belongs to layer 1. Its weights are made and passed along, but the
        // script never uses them, so any effect of it shows up as a difference.
        const int layer[] = {0, 0, 1};
        for (int k = 0; k < 3; ++k) {
            const std::string p = "k" + std::to_string(k) + "_";
            fastconformer::SpeakerKernel sk;
            sk.layer = layer[k];
            sk.w0 = add(p + "w0", {d, d}, 0.5f), sk.b0 = add(p + "b0", {d}, 0.3f);
            sk.w3 = add(p + "w3", {d, d}, 0.5f), sk.b3 = add(p + "b3", {d}, 0.3f);
            sk.add_bg = bg[k];
            if (bg[k]) {
                sk.bg_w0 = add(p + "bw0", {d, d}, 0.5f), sk.bg_b0 = add(p + "bb0", {d}, 0.3f);
                sk.bg_w3 = add(p + "bw3", {d, d}, 0.5f), sk.bg_b3 = add(p + "bb3", {d}, 0.3f);
            }
            kernels.push_back(sk);
        }
        ggml_tensor * x = add("x", {d, t, 1}, 1.0f);
        // One value for each frame; in numpy this is a 5 by 1 column that scales all 8 features of
        // a frame.
        ggml_tensor * spk = masks ? add("spk", {1, t}, 1.0f) : nullptr;
        ggml_tensor * bgm = masks ? add("bg", {1, t}, 1.0f) : nullptr;
        ggml_tensor * y = fastconformer::inject_speaker_kernels(g.ctx(), x, kernels, spk, bgm);
        ASSERT_TRUE(g.compute({y}));
        // The background part reads x after the same kernel's speaker part has been added. Without
        // masks the speaker part sees x as it is, while the background part acts as if its input
        // were zero: only its biases remain, so it adds the same vector to each frame.
        const std::string script = std::string(
                                       "import numpy as np\n"
                                       "i = {k: v.astype(np.float64) for k, v in inputs.items()}\n"
                                       "ff = lambda x, a, b, c, d: np.maximum(x @ i[a].T + i[b], 0) @ i[c].T + i[d]\n"
                                       "x = i['x'][0]\n") +
                                   (masks ? "spk, bg = i['spk'][:, 0:1], i['bg'][:, 0:1]\n"
                                            "x = x + ff(x * spk, 'k0_w0', 'k0_b0', 'k0_w3', 'k0_b3')\n"
                                            "x = x + ff(x * spk, 'k1_w0', 'k1_b0', 'k1_w3', 'k1_b3')\n"
                                            "x = x + ff(x * bg, 'k1_bw0', 'k1_bb0', 'k1_bw3', 'k1_bb3')\n"
                                          : "x = x + ff(x, 'k0_w0', 'k0_b0', 'k0_w3', 'k0_b3')\n"
                                            "x = x + ff(x, 'k1_w0', 'k1_b0', 'k1_w3', 'k1_b3')\n"
                                            "x = x + np.maximum(i['k1_bb0'], 0) @ i['k1_bw3'].T + i['k1_bb3']\n") +
                                   "outputs['y'] = x\n";
        const auto ref = run_numpy(script, in);
        expect_close(g.read(y), ref.at("y").data, 1e-4f, 1e-4f, "y");
    }
}

// The fixture has no speaker kernels, so the option alone must not create mask inputs that a
// caller would then have to fill.
TEST_F(EncoderGraphTest, SpeakerSupervisionWithoutKernelsHasNoSpeakerInputs) {
    EncoderHparams hp = tiny_encoder_hparams();
    Built b(rnd_, hp, 9, fastconformer::kEncoderSpeakerSupervision);
    ASSERT_NE(b.e.graph, nullptr);
    EXPECT_EQ(b.e.spk_mask_in, nullptr);
    EXPECT_EQ(b.e.bg_mask_in, nullptr);
}

}  // namespace
}  // namespace sornak::test
