// The medasr encoder graph against a numpy reference written from the formulas: weighted
// residuals, the file's layer-norm ε, the unpadded stride-2 subsampling convolutions, NeoX rotary
// attention, an even depthwise kernel's uneven padding and the folded batch norm; on the flash
// path, the explicit softmax path and a padded batch of unequal lengths, whose every utterance
// must match its own reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "arch/medasr/encoder_graph.h"
#include "arch/medasr/model.h"
#include "decode/batch_inputs.h"
#include "graph/graph_fixture.h"
#include "support/built_graph.h"
#include "support/loaded_model.h"
#include "support/medasr_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::medasr {
namespace {

using test::Array;
using test::MedAsrFixture;
using test::MedAsrTensor;

using Loaded = test::LoadedModel<MedAsrModel>;

// Runs the same weights and mel features through two implementations and compares them stage by
// stage. A fixture is written to a model file and loaded, while its values, as the file's types
// would store them, go to this numpy script. check_pass then builds the graph for one batch, feeds
// its inputs and compares each utterance with the reference entry of its own length and index.
// Both sides regenerate the mel features from a seed, so mel_of must stay deterministic.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/medasr_ref.py";

// Each pair of residual weights differs and does not sum to one (0.7 and 0.4, 0.9 and 1.3), so
// swapped weights or a plain average would show in the outputs.
MedAsrFixture weighted_fixture() {
    MedAsrFixture f;
    f.conv_kernel = 4;
    f.ff_w0 = 0.7f;
    f.ff_w1 = 0.4f;
    f.conv_w0 = 0.9f;
    f.conv_w1 = 1.3f;
    f.layer_norm_eps = 1e-3f;
    f.rope_theta = 50.0f;  // turns fast enough to matter over a few frames
    return f;
}

// What a file's tensors hold once stored: `quantised` names a tensor stored as another type.
std::map<std::string, Array> stored_weights(const MedAsrFixture & f, const std::map<std::string, ggml_type> & types) {
    std::map<std::string, Array> out;
    for (const MedAsrTensor & t : f.tensors()) {
        Array a;
        // ggml lists the fastest-varying dimension first and numpy the slowest, so the shape is
        // reversed: ne {16, 32} becomes (32, 16). The data itself needs no reordering.
        for (auto it = t.ne.rbegin(); it != t.ne.rend(); ++it) a.shape.push_back(*it);
        const auto retyped = types.find(t.name);
        const ggml_type type = retyped != types.end() ? retyped->second : t.type;
        // The values take the storage type's rounding before numpy sees them, so the comparison
        // measures the graph and not the loss of precision. ne[0] is the row length, the unit in
        // which ggml quantises.
        a.data = test::dequantized(type, f.values(t), t.ne[0]);
        out[t.name] = std::move(a);
    }
    return out;
}

std::string hp_dict(const MedAsrFixture & f) {
    // std::to_string prints six decimals, which holds the values used here, such as 0.001000 for
    // the epsilon. A value like 1e-7 would reach Python as 0.000000.
    return "hp = {'n_layers': " + std::to_string(f.n_layers) + ", 'n_heads': " + std::to_string(f.n_heads) +
           ", 'conv_kernel': " + std::to_string(f.conv_kernel) + ", 'rope_theta': " + std::to_string(f.rope_theta) +
           ", 'eps': " + std::to_string(f.layer_norm_eps) + ", 'ff_w0': " + std::to_string(f.ff_w0) +
           ", 'ff_w1': " + std::to_string(f.ff_w1) + ", 'conv_w0': " + std::to_string(f.conv_w0) +
           ", 'conv_w1': " + std::to_string(f.conv_w1) + "}\n";
}

// The mel features of utterance u of a pass: `frames` rows of n_mels values.
std::vector<float> mel_of(const MedAsrFixture & f, int frames, int u) {
    // The seed depends only on the length and the utterance index, so reference and check_pass get
    // equal features without sharing them. Utterance 1 with 27 frames uses seed 1067.
    return test::random_values(static_cast<size_t>(frames * f.n_mels), static_cast<uint64_t>(40 + 1000 * u + frames),
                               2.0f);
}

// The index is part of the key because two utterances of equal length hold different features:
// {30, 30} gives 30_0 and 30_1.
std::string mel_key(int frames, int u) { return std::to_string(frames) + "_" + std::to_string(u); }

// The reference's stages of every utterance of every pass, under "<stage><frames>_<u>".
std::map<std::string, Array> reference(const MedAsrFixture & f, const std::map<std::string, ggml_type> & types,
                                       const std::vector<std::vector<int>> & passes) {
    // Weights and features share one map; the script finds the features under the "mel" prefix.
    std::map<std::string, Array> in = stored_weights(f, types);
    std::string keys;
    for (const std::vector<int> & pass : passes)
        for (size_t u = 0; u < pass.size(); ++u) {
            const std::string key = mel_key(pass[u], static_cast<int>(u));
            // Several passes contain the same utterance, such as 41_0, which needs computing only
            // once.
            if (in.count("mel" + key)) continue;
            in["mel" + key] = Array{{pass[u], f.n_mels}, mel_of(f, pass[u], static_cast<int>(u))};
            // The trailing comma matters: with a single key, ('41_0', ) is a tuple, while ('41_0')
            // would be a string that Python loops over character by character.
            keys += "'" + key + "', ";
        }
    return test::run_numpy(hp_dict(f) + "for key in (" + keys +
                               "):\n"
                               "    o = ref.encoder(inputs['mel' + key], inputs, hp)\n"
                               "    for k, v in o.items():\n"
                               "        outputs[k + key] = v\n",
                           in, kRef);
}

// Frames [0, frames) of utterance u of a (width, T, B) tensor's values.
std::vector<float> slice(const std::vector<float> & all, int64_t width, int64_t t, int u, int frames) {
    // t is the padded length that all utterances of the batch share, so it sets the offset, while
    // `frames` cuts off the padding. With width 16 and t 9, utterance 1 starts at 144, and 6
    // frames take 96 values.
    const auto begin = all.begin() + static_cast<std::ptrdiff_t>(width * t * u);
    return {begin, begin + static_cast<std::ptrdiff_t>(width * frames)};
}

// A null env turns on neither switch, any other value sets SORNAK_NO_FLASH, and "both" sets
// SORNAK_FORCE_FLASH as well.
struct Pass {
    std::vector<int> mel_frames;  // per utterance
    const char * env = nullptr;   // "no flash", "both"
};

int frames_of(const Pass & p, int u) { return p.mel_frames[static_cast<size_t>(u)]; }

void check_pass(const MedAsrFixture & f, const Loaded & l, const Pass & p, const std::map<std::string, Array> & ref,
                float tol) {
    const MedAsrModel & m = l.m();
    const int batch = static_cast<int>(p.mel_frames.size());
    // The maximum is dereferenced, so a pass needs at least one utterance.
    const int t_max = *std::max_element(p.mel_frames.begin(), p.mel_frames.end());
    const bool unequal = std::any_of(p.mel_frames.begin(), p.mel_frames.end(), [&](int t) { return t < t_max; });
    std::vector<std::vector<float>> mels;
    // The batch is packed to the longest utterance; the tail of a shorter one stays zero.
    std::vector<float> packed(static_cast<size_t>(batch * t_max * f.n_mels), 0.0f);
    std::vector<int> t_enc;
    for (int u = 0; u < batch; ++u) {
        const size_t n = static_cast<size_t>(p.mel_frames[static_cast<size_t>(u)] * f.n_mels);
        mels.push_back(mel_of(f, p.mel_frames[static_cast<size_t>(u)], u));
        EXPECT_EQ(mels.back().size(), n);
        std::copy(mels.back().begin(), mels.back().end(),
                  packed.begin() + static_cast<std::ptrdiff_t>(u * t_max * f.n_mels));
        // The count comes from the utterance's own length, not the padded one, and later decides
        // which output frames are compared. With kernel 3 and two stride-2 layers, 41 mel frames
        // give 20 and then 9.
        t_enc.push_back(encoder_frame_count(m.hparams, p.mel_frames[static_cast<size_t>(u)]));
    }

    // Both switches must be in place before the graph is built, since the flash check below
    // expects the builder to have followed them.
    const test::ScopedEnv no_flash("SORNAK_NO_FLASH", p.env ? "1" : nullptr);
    const test::ScopedEnv force_flash("SORNAK_FORCE_FLASH", p.env && std::string(p.env) == "both" ? "1" : nullptr);
    test::ContextPtr ctx = test::graph_context(encoder_context_bytes(m.hparams));
    const EncoderGraph g =
        build_encoder_graph(ctx.get(), m.weights, m.hparams, t_max, m.backend_name.c_str(), batch, unequal);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.attn_pad_mask != nullptr, unequal);
    EXPECT_EQ(g.conv_pad_mask != nullptr, unequal);
    // The force switch wins over the no-flash switch. A batch of unequal lengths is expected on
    // the explicit path whatever the switches say.
    const bool flash_expected = !unequal && (!p.env || std::string(p.env) == "both");
    EXPECT_EQ(g.flash, flash_expected);
    EXPECT_EQ(g.t_enc, encoder_frame_count(m.hparams, t_max));
    EXPECT_STREQ(ggml_get_name(g.output), "enc.ctc_logits.raw");
    EXPECT_STREQ(ggml_get_name(g.mel_in), "mel.in");
    EXPECT_STREQ(ggml_get_name(g.bn_shift[1]), "enc.block.1.conv_bn.bias");
    // Marking the stages as outputs keeps the allocator from reusing their memory for later nodes.
    // Without it, the values read after the run could belong to another tensor.
    for (ggml_tensor * t : {g.subsampling_out, g.post_ff1, g.post_attn, g.post_conv, g.post_ff2, g.out_norm_out})
        ggml_set_output(t);

    test::GraphInputs inputs = {{g.mel_in, packed}};
    std::vector<float> positions(static_cast<size_t>(g.t_enc));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<float>(i);
    inputs.push_back({g.positions, positions});
    // The folded batch norms live on the host and enter the graph as inputs, so every run has to
    // supply them. Inside this loop `l` is the layer index and hides the loaded model.
    for (size_t l = 0; l < g.bn_scale.size(); ++l) {
        inputs.push_back({g.bn_scale[l], m.weights.fused_scale[l]});
        inputs.push_back({g.bn_shift[l], m.weights.fused_shift[l]});
    }
    // The two masks mark padding in opposite ways: key_mask is 0 on real frames and
    // kKeyMaskPadding on padding, while valid is 1 on real frames and 0 on padding. With 9 encoder
    // frames in the batch and 6 real ones in utterance 1, entries 15 to 17 are padding.
    std::vector<float> key_mask(static_cast<size_t>(batch * g.t_enc), 0.0f), valid(key_mask.size(), 1.0f);
    if (unequal) {
        for (int u = 0; u < batch; ++u)
            for (int j = t_enc[static_cast<size_t>(u)]; j < g.t_enc; ++j) {
                key_mask[static_cast<size_t>(u * g.t_enc + j)] = kKeyMaskPadding;
                valid[static_cast<size_t>(u * g.t_enc + j)] = 0.0f;
            }
        // The mask tensors exist only for unequal lengths; otherwise both pointers are null and
        // must not be listed as inputs.
        inputs.push_back({g.attn_pad_mask, key_mask});
        inputs.push_back({g.conv_pad_mask, valid});
    }
    test::BuiltGraph run;
    // A failed ASSERT returns from check_pass only, so the calling test goes on with its next
    // case.
    ASSERT_TRUE(run.run(g.graph, inputs));

    const int64_t d = f.hidden, v = f.vocab_size;
    // logits_raw varies fastest over the classes and logits over time. With 8 classes and 9
    // frames, frame 2 of class 3 in utterance 0 is at 2 * 8 + 3 = 19 in the first and 3 * 9 + 2 =
    // 29 in the second.
    const std::vector<float> logits = test::read_floats(g.logits_raw), time_major = test::read_floats(g.logits);
    for (int u = 0; u < batch; ++u) {
        SCOPED_TRACE(testing::Message() << "utterance " << u);
        const int frames = t_enc[static_cast<size_t>(u)];
        const std::string s = mel_key(frames_of(p, u), u);
        // The reference holds only the utterance's real frames, so the padded tail is cut off
        // before comparing. A stage name must match the script's output name, or ref.at throws.
        const auto stage = [&](const char * name, const ggml_tensor * t) {
            test::expect_close(slice(test::read_floats(t), d, g.t_enc, u, frames), ref.at(name + s).data, tol, tol,
                               name);
        };
        // The stages are compared from the input side to the logits, so the first mismatch
        // reported is the one nearest its cause.
        stage("subsampling", g.subsampling_out);
        stage("post_ff1", g.post_ff1);
        stage("post_attn", g.post_attn);
        stage("post_conv", g.post_conv);
        stage("post_ff2", g.post_ff2);
        stage("out_norm", g.out_norm_out);
        test::expect_close(slice(logits, v, g.t_enc, u, frames), ref.at("logits" + s).data, tol, tol, "logits");
        // The time-major copy holds the same values.
        for (int j = 0; j < frames; ++j)
            for (int c = 0; c < v; ++c)
                ASSERT_EQ(time_major[static_cast<size_t>((u * v + c) * g.t_enc + j)],
                          logits[static_cast<size_t>((u * g.t_enc + j) * v + c)]);
    }
}

TEST(MedAsrEncoder, MatchesTheReferenceOnEveryPath) {
    const MedAsrFixture f = weighted_fixture();
    const Loaded l = test::load_written<MedAsrModel>([&](test::GgufWriter & w) { f.fill(w); }, "medasr.gguf");
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    struct Case {
        const char * what;
        Pass pass;
    };
    // Equal lengths batch without masks. In the last case the longest utterance is in the middle,
    // so padded utterances come both before and after it.
    const std::vector<Case> cases = {{"flash", {{41}}},
                                     {"explicit softmax", {{41}, "no flash"}},
                                     {"both switches: flash", {{41}, "both"}},
                                     {"equal lengths", {{30, 30}}},
                                     {"unequal lengths", {{41, 27}}},
                                     {"unequal, longer second", {{22, 41, 33}}}};
    // One numpy run serves all the cases: after duplicates are dropped, seven utterances remain.
    std::vector<std::vector<int>> passes;
    for (const Case & c : cases) passes.push_back(c.pass.mel_frames);
    const auto ref = reference(f, {}, passes);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        check_pass(f, l, c.pass, ref, 2e-4f);
    }
}

TEST(MedAsrEncoder, ReducedPrecisionWeights) {
    MedAsrFixture f = weighted_fixture();
    f.sub_channels = 32;  // whole Q8_0 blocks in dense_1's rows
    struct Case {
        const char * what;
        ggml_type matrix, conv;
        std::map<std::string, ggml_type> retyped;
        float tol;
    };
    // The quantised case keeps the tight tolerance because the reference uses the same dequantised
    // weights. The F16 case allows a hundred times more.
    for (const Case & c : {Case{"a quantised second dense layer",
                                GGML_TYPE_F32,
                                GGML_TYPE_F32,
                                {{"enc.subsampling.dense_1.weight", GGML_TYPE_Q8_0}},
                                2e-4f},
                           Case{"F16 matrices and kernels", GGML_TYPE_F16, GGML_TYPE_F16, {}, 2e-2f}}) {
        SCOPED_TRACE(c.what);
        f.matrix = c.matrix;
        f.conv = c.conv;
        const Loaded l = test::load_written<MedAsrModel>(
            [&](test::GgufWriter & w) {
                f.fill(w, [&](MedAsrTensor & t) {
                    // Returning true keeps the tensor in the file, with its new type if the map
                    // names it.
                    if (const auto it = c.retyped.find(t.name); it != c.retyped.end()) t.type = it->second;
                    return true;
                });
            },
            "medasr.gguf");
        ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
        // The reference is computed anew for each case, because the stored values change with the
        // types.
        check_pass(f, l, {{41}}, reference(f, c.retyped, {{41}}), c.tol);
    }
}

TEST(MedAsrEncoder, RefusesWhatItCannotBuild) {
    const MedAsrFixture f;
    const Loaded l = test::load_written<MedAsrModel>([&](test::GgufWriter & w) { f.fill(w); }, "medasr.gguf");
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    struct Case {
        const char * what;
        int t;
        int batch;
        bool null_ctx;
        const char * message;
    };
    // "(nil)" is how glibc prints a null pointer with %p, so the first message depends on that
    // library. With kernel 3 and two stride-2 layers, 6 mel frames shrink to 2, which is shorter
    // than the kernel.
    for (const Case c : {Case{"no context", 20, 1, true, "medasr encoder: invalid arg (ctx=(nil), n_mel_frames=20)"},
                         Case{"no frame", 0, 1, false, "medasr encoder: invalid arg"},
                         Case{"too few frames for the subsampling", 6, 1, false,
                              "medasr encoder: 6 mel frames give no encoder frame"}}) {
        SCOPED_TRACE(c.what);
        test::ContextPtr ctx = test::graph_context();
        test::LogCapture log;
        const EncoderGraph g = build_encoder_graph(c.null_ctx ? nullptr : ctx.get(), l.m().weights, l.m().hparams, c.t,
                                                   nullptr, c.batch, false);
        EXPECT_EQ(g.graph, nullptr);
        // A refused build must leave the inputs null as well as the graph, so a caller finds
        // nothing half built.
        EXPECT_EQ(g.mel_in, nullptr);
        EXPECT_TRUE(log.contains(c.message));
    }
}

// A model deeper than a fixed 8,192-node graph holds still builds: the per-run context and the
// graph grow with the layers.
TEST(MedAsrEncoder, DeepModelsFitTheirGraph) {
    // The depth is what this test needs; widths of 8 keep the file with its 140 layers small.
    MedAsrFixture f;
    f.n_layers = 140;
    f.hidden = 8;
    f.intermediate = 8;
    const Loaded l = test::load_written<MedAsrModel>([&](test::GgufWriter & w) { f.fill(w); }, "medasr.gguf");
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    test::ContextPtr ctx = test::graph_context(encoder_context_bytes(l.m().hparams));
    // A batch of two with unequal lengths also builds the masks. The graph is built and not run.
    const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, 30, nullptr, 2, true);
    ASSERT_NE(g.graph, nullptr);
    // This proves that the model really exceeds the fixed size. With too few layers the check
    // fails, rather than letting the test pass without testing growth.
    EXPECT_GT(ggml_graph_n_nodes(g.graph), static_cast<int>(kEncoderGraphNodes));
    EXPECT_EQ(g.block_out.size(), 140u);
}

}  // namespace
}  // namespace sornak::medasr
