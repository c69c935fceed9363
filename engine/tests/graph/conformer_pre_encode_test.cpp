// Convolutional subsampling against explicit convolution loops: its convolution paths, length
// masks, causal padding, stage names and the width check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "core/log.h"
#include "graph/conformer.h"
#include "graph/graph_fixture.h"
#include "support/isolated.h"

namespace sornak::test {
namespace {

// Random subsampling weights, as tensors in `w` and as arrays under their bare names. These keys
// carry no "w_" prefix, so the scripts of this test take as weights whatever is neither "mel" nor
// an "m_" mask.
struct PreEncodeFixture {
    PreEncodeWeights w;
    std::map<std::string, Array> arrays;

    PreEncodeFixture(Randoms & rnd, GraphRun & g, int64_t s, int64_t f_out, int64_t d, ggml_type conv_type,
                     int64_t out_width = 0) {
        auto add = [&](const char * name, std::vector<int64_t> shape, float scale, ggml_type type = GGML_TYPE_F32) {
            Tensor t = rnd(g, std::move(shape), scale, type);
            arrays[name] = arr(t);
            return t.t;
        };
        // One input channel, the mel plane, becomes s channels. `conv2_w` and `conv5_w` have the
        // same shape but run depthwise, one 3 × 3 kernel for each of the s channels, and the 1 × 1
        // kernels then mix the channels.
        w.conv0_w = add("c0_w", {3, 3, 1, s}, 0.5f, conv_type);
        w.conv0_b = add("c0_b", {s}, 0.2f);
        w.conv2_w = add("c2_w", {3, 3, 1, s}, 0.5f, conv_type);
        w.conv2_b = add("c2_b", {s}, 0.2f);
        w.conv3_w = add("c3_w", {1, 1, s, s}, 0.6f, conv_type);
        w.conv3_b = add("c3_b", {s}, 0.2f);
        w.conv5_w = add("c5_w", {3, 3, 1, s}, 0.5f, conv_type);
        w.conv5_b = add("c5_b", {s}, 0.2f);
        w.conv6_w = add("c6_w", {1, 1, s, s}, 0.6f, conv_type);
        w.conv6_b = add("c6_b", {s}, 0.2f);
        // The projection's input width is F' × S, for example 2 × 4 = 8. A nonzero `out_width`
        // replaces it to provoke the width mismatch.
        w.out_w = add("out_w", {out_width ? out_width : f_out * s, d}, 0.4f);
        w.out_b = add("out_b", {d}, 0.2f);
    }
};

// (1, T_k, 1, B) rows of ones for the first lengths[b] frames.
std::vector<float> length_rows(int64_t t_k, const std::vector<int64_t> & lengths) {
    // Time runs fastest and utterances follow one another: t_k = 4 with lengths {4, 3} gives 1 1 1
    // 1 1 1 1 0. A length above t_k simply fills its row with ones.
    std::vector<float> v;
    for (int64_t len : lengths)
        for (int64_t t = 0; t < t_k; ++t) v.push_back(t < len ? 1.0f : 0.0f);
    return v;
}

// ggml's direct convolutions, or a CPU primary's own kernels.
ConvPathFlags direct_paths(bool own_kernels) {
    // The masking and causal flags keep their defaults here; tests that need them set them on the
    // returned copy.
    ConvPathFlags flags;
    flags.direct_first_conv = true;
    flags.direct_depthwise_pre_encode = true;
    flags.cpu_primary = own_kernels;
    return flags;
}

class PreEncodeTest : public GraphTest {};

// Runs each combination of convolution path, kernel type, masks and time chunks through the graph
// and through the reference loops with identical weights, input and masks, then compares the
// outputs.
TEST_F(PreEncodeTest, MatchesConvolutionLoops) {
    struct Case {
        const char * what;
        bool direct_first, direct_dw, kestrel, masks;
        ggml_type conv_type;
        int64_t chunk_frames = 0;
        bool own_kernels = false;  // a CPU primary's fused kernels
    };
    // Entries that stop early take the member defaults: chunk_frames = 0 and own_kernels = false.
    const Case cases[] = {
        {"direct first conv and depthwise", true, true, false, false, GGML_TYPE_F32},
        {"im2col everywhere", false, false, false, false, GGML_TYPE_F32},
        {"length masks", true, true, false, true, GGML_TYPE_F32},
        {"kestrel masks, im2col depthwise", true, false, true, true, GGML_TYPE_F32},
        {"F16 kernels", true, true, false, true, GGML_TYPE_F16},
        {"time chunks of one frame, length masks", true, true, false, true, GGML_TYPE_F32, 1},
        {"uneven time chunks, kestrel masks", true, false, true, true, GGML_TYPE_F32, 3},
        {"time chunks, no masks", false, false, false, false, GGML_TYPE_F32, 2},
        {"own kernels, length masks", true, true, false, true, GGML_TYPE_F32, 0, true},
        {"own kernels, F16 kernels, no masks", true, true, false, false, GGML_TYPE_F16, 0, true},
        {"own kernels, uneven time chunks, kestrel masks", true, true, true, true, GGML_TYPE_F32, 3, true},
        {"own kernels, time chunks of one frame, no masks", true, true, false, false, GGML_TYPE_F32, 1, true},
    };
    for (const auto & c : cases) {
        GraphRun g;
        // The three strided stages halve the 16 mel bins to 8, 4 and 2, which is the `f_out` of 2
        // handed to the fixture. It has to follow `n_mels`, or the projection width no longer
        // fits.
        const int64_t n_mels = 16, t_mel = 29, s = 4, d = 8, b = 2;
        PreEncodeFixture f(rnd_, g, s, 2, d, c.conv_type);
        auto mel = rand(g, {t_mel, n_mels, 1, b}, 1.0f);
        ConvPathFlags flags;
        flags.direct_first_conv = c.direct_first;
        flags.direct_depthwise_pre_encode = c.direct_dw;
        flags.kestrel_masking = c.kestrel;
        flags.cpu_primary = c.own_kernels;
        PreEncodeMasks masks;
        ggml_tensor * y = conformer::pre_encode(g.ctx(), f.w, mel, flags, "enc.pre_encode", "parakeet",
                                                c.masks ? &masks : nullptr, c.chunk_frames);
        ASSERT_NE(y, nullptr) << c.what;
        ASSERT_EQ(y->ne[0], d);
        ASSERT_EQ(y->ne[1], 4);  // 29 → 15 → 8 → 4
        ASSERT_EQ(y->ne[2], b);
        std::map<std::string, Array> in{{"mel", arr(mel)}};
        // Array axes run in the reverse order of ggml's, so a mask of ne (1, T, 1, B) arrives as
        // (B, 1, T, 1), and the indexing reduces it to (B, T).
        std::string script =
            "p = {k: v for k, v in inputs.items() if k != 'mel' and not k.startswith('m_')}\n"
            "m = {k[2:]: v[:, 0, :, 0] for k, v in inputs.items() if k.startswith('m_')}\n";
        if (c.masks) {
            // The extent masks exist exactly when kestrel masking is on; the valid masks are made
            // either way.
            EXPECT_EQ(masks.extent_mask_s2 != nullptr, c.kestrel) << c.what;
            EXPECT_EQ(masks.extent_mask_s3 != nullptr, c.kestrel) << c.what;
            // `len` is the second utterance's length at each stage; the first fills all t_k
            // frames. The valid lengths halve rounding up, 10 → 5 → 3. At stage two the extent is
            // 6 against a valid length of 5, so mixing up the two masks there changes the result.
            const struct {
                ggml_tensor * t;
                const char * key;
                int64_t t_k, len;
            } given[] = {{masks.valid_mask_s1, "s1", 15, 10},
                         {masks.valid_mask_s2, "s2", 8, 5},
                         {masks.valid_mask_s3, "s3", 4, 3},
                         {masks.extent_mask_s2, "e2", 8, 6},
                         {masks.extent_mask_s3, "e3", 4, 3}};
            for (const auto & m : given) {
                // Without kestrel masking the two extent entries are null and must reach neither
                // the graph nor the script.
                if (!m.t) continue;
                ASSERT_EQ(m.t->ne[1], m.t_k) << m.key;
                // The graph does not compute the masks: their values come from outside, so they
                // must be flagged as inputs.
                EXPECT_TRUE(m.t->flags & GGML_TENSOR_FLAG_INPUT) << m.key;
                const auto v = length_rows(m.t_k, {m.t_k, m.len});
                // One vector feeds both the graph tensor and the reference, and it has to be set
                // before the graph is computed.
                g.set(m.t, v);
                in[std::string("m_") + m.key] = arr({b, 1, m.t_k, 1}, v);
            }
            script += "outputs['y'] = ref.pre_encode(inputs['mel'], p, masks=m, kestrel=" +
                      std::string(c.kestrel ? "True" : "False") + ")";
        } else {
            script += "outputs['y'] = ref.pre_encode(inputs['mel'], p)";
        }
        for (const auto & [k, v] : f.arrays) in[k] = v;
        ASSERT_TRUE(g.compute({y})) << c.what;
        const auto ref = run_numpy(script, in, kConformerRef);
        // Every path of an F32 model keeps F32 throughout; F16 kernels round the products' inputs.
        const float tol = c.conv_type == GGML_TYPE_F16 ? 2e-2f : 1e-4f;
        expect_close(g.read(y), ref.at("y").data, tol, tol, c.what);
    }
}

TEST_F(PreEncodeTest, CausalSubsamplingZeroesTheExtraBinAndCutsToTheCausalSize) {
    // 129 mel bins: stage one gives 66 bins, the 66th zeroed before stage two; the output is cut
    // to F' = 17 (and T' = 4 frames from 21).
    for (bool own_kernels : {false, true}) {
        SCOPED_TRACE(own_kernels ? "own kernels" : "ggml's");
        GraphRun g;
        // With stride 2, a kernel of 3 and padding of 2 on both sides, stage one gives (129 + 4 -
        // 3) / 2 + 1 = 66 bins and (21 + 4 - 3) / 2 + 1 = 12 frames. The causal sizes are 65 and
        // 11, then 33 and 6, then 17 and 4.
        const int64_t n_mels = 129, t_mel = 21, s = 2, d = 6;
        PreEncodeFixture f(rnd_, g, s, 17, d, GGML_TYPE_F32);
        auto mel = rand(g, {t_mel, n_mels, 1, 1}, 1.0f);
        ConvPathFlags flags = direct_paths(own_kernels);
        flags.causal_subsampling = true;
        ggml_tensor * y = conformer::pre_encode(g.ctx(), f.w, mel, flags, "p", nullptr, nullptr);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(y->ne[1], 4);
        ASSERT_TRUE(g.compute({y}));
        // The output alone cannot show that stage one was padded wide and trimmed afterwards, so
        // its size is read from the named intermediate tensor.
        const ggml_tensor * conv0 = ggml_graph_get_tensor(g.graph(), "p.relu0");
        ASSERT_NE(conv0, nullptr);
        EXPECT_EQ(conv0->ne[0], 66);
        EXPECT_EQ(conv0->ne[1], 12);
        std::map<std::string, Array> in = f.arrays;
        in["mel"] = arr(mel);
        const auto ref = run_numpy(
            "p = {k: v for k, v in inputs.items() if k != 'mel'}\n"
            "outputs['y'] = ref.pre_encode(inputs['mel'], p, causal=True)",
            in, kConformerRef);
        expect_close(g.read(y), ref.at("y").data, 1e-4f, 1e-4f, "causal");
    }
}

// A chunk's halo and the drop of its first frame must reproduce the whole input exactly, also
// for a short last chunk and for lengths that do not divide by 8.
TEST_F(PreEncodeTest, TimeChunksMatchTheWholeInput) {
    // `n_chunks` is the number of output frames over `chunk_frames`, rounded up. 203 mel frames
    // halve to 102, 51 and 26, so chunks of 8 make 4 with 2 frames in the last. 200 frames give
    // exactly 25 and one chunk of 25; 201 give 26, leaving a second chunk of a single frame.
    const struct {
        int64_t t_mel, chunk_frames, n_chunks;
        bool own_kernels;
    } cases[] = {{203, 8, 4, false}, {200, 25, 1, false}, {201, 25, 2, false}, {64, 3, 3, false},
                 {17, 1, 3, false},  {203, 8, 4, true},   {17, 1, 3, true}};
    for (const auto & c : cases) {
        const std::string what = std::to_string(c.t_mel) + " frames in chunks of " + std::to_string(c.chunk_frames) +
                                 (c.own_kernels ? ", own kernels" : "");
        GraphRun g;
        const int64_t n_mels = 16, s = 3, d = 5, b = 2;
        PreEncodeFixture f(rnd_, g, s, 2, d, GGML_TYPE_F32);
        auto mel = rand(g, {c.t_mel, n_mels, 1, b}, 1.0f);
        ConvPathFlags flags = direct_paths(c.own_kernels);
        // Kestrel masking makes all five masks exist, so the loop below can require each of them.
        flags.kestrel_masking = true;
        PreEncodeMasks whole_masks, chunk_masks;
        // Both builds share weights and input in one graph and differ in their prefix and
        // chunking. The prefixes keep their stage names apart for the lookups below.
        ggml_tensor * whole = conformer::pre_encode(g.ctx(), f.w, mel, flags, "whole", nullptr, &whole_masks);
        ggml_tensor * chunked =
            conformer::pre_encode(g.ctx(), f.w, mel, flags, "chunked", nullptr, &chunk_masks, c.chunk_frames);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(chunked, nullptr);
        ASSERT_EQ(chunked->ne[1], whole->ne[1]) << what;
        const std::pair<ggml_tensor *, ggml_tensor *> mask_pairs[] = {
            {whole_masks.valid_mask_s1, chunk_masks.valid_mask_s1},
            {whole_masks.valid_mask_s2, chunk_masks.valid_mask_s2},
            {whole_masks.valid_mask_s3, chunk_masks.valid_mask_s3},
            {whole_masks.extent_mask_s2, chunk_masks.extent_mask_s2},
            {whole_masks.extent_mask_s3, chunk_masks.extent_mask_s3}};
        // Chunking must not change the masks a caller sees: they keep the shape for the whole
        // input, and one vector fills both sets.
        for (const auto & [w, ch] : mask_pairs) {
            ASSERT_NE(ch, nullptr) << what;
            ASSERT_TRUE(ggml_are_same_shape(w, ch)) << what;
            // The second utterance ends two thirds in, so the masks cut inside a chunk.
            std::vector<float> v;
            for (int64_t t = 0; t < w->ne[1]; ++t) v.push_back(1.0f);
            // With 26 frames, 3 * t < 52 holds up to t = 17, so 18 frames are valid and the cut
            // falls inside the third chunk of 8, which covers frames 16 to 23.
            for (int64_t t = 0; t < w->ne[1]; ++t) v.push_back(3 * t < 2 * w->ne[1] ? 1.0f : 0.0f);
            g.set(w, v);
            g.set(ch, v);
        }
        ASSERT_TRUE(g.compute({whole, chunked})) << what;
        expect_close(g.read(chunked), g.read(whole), 1e-5f, 1e-5f, what.c_str());
        // The loop goes one past the last chunk to prove that no extra chunk was built. When a
        // single chunk suffices, not even "chunk0" may appear, so the input must have gone through
        // undivided.
        for (int64_t k = 0; k <= c.n_chunks; ++k) {
            const std::string name = "chunked.chunk" + std::to_string(k) + ".relu0";
            EXPECT_EQ(ggml_graph_get_tensor(g.graph(), name.c_str()) != nullptr, c.n_chunks > 1 && k < c.n_chunks)
                << what << ": " << name;
        }
        EXPECT_NE(ggml_graph_get_tensor(g.graph(), "chunked.out"), nullptr) << what;
    }
}

// A projection tiled at load serves as the stored Q4_K matrix does, whole and in time chunks, on
// either path of the convolutions.
TEST_F(PreEncodeTest, TiledProjectionServesAsTheStoredMatrix) {
    if (!cpu_runs_avx2_kernels()) GTEST_SKIP() << "the CPU lacks AVX2, FMA or F16C";
    // The 64 bins halve to F' = 8, and the 83 frames to 42, 21 and 11, so chunks of 4 split the
    // output into 3 with a short last one. The row width of 256 is required by Q4_K, which
    // quantizes in super-blocks of 256 values.
    const int64_t n_mels = 64, t_mel = 83, s = 32, d = 32;  // F' × S = 8 × 32: one super-block per row
    // Both matrices are built once, outside the loops, and so outlive each graph that uses them.
    const CpuWeight stored(GGML_TYPE_Q4_K, {8 * s, d}, rnd_.values(static_cast<size_t>(8 * s * d), 0.4f));
    const TiledWeight tiled(stored);
    for (const bool own_kernels : {false, true})
        for (const int64_t chunk_frames : {int64_t{0}, int64_t{4}}) {
            const std::string what =
                std::string(own_kernels ? "own kernels" : "ggml's") + ", chunks of " + std::to_string(chunk_frames);
            GraphRun g;
            PreEncodeFixture f(rnd_, g, s, 8, d, GGML_TYPE_F32);
            auto mel = rand(g, {t_mel, n_mels, 1, 1}, 1.0f);
            const ConvPathFlags flags = direct_paths(own_kernels);
            // A copy of the weights keeps the convolutions identical in both builds; the fixture's
            // own F32 projection is replaced before each of them.
            PreEncodeWeights w = f.w;
            w.out_w = stored;
            ggml_tensor * expected = conformer::pre_encode(g.ctx(), w, mel, flags, "s", nullptr, nullptr, chunk_frames);
            w.out_w = tiled;
            ggml_tensor * y = conformer::pre_encode(g.ctx(), w, mel, flags, "t", nullptr, nullptr, chunk_frames);
            ASSERT_NE(y, nullptr) << what;
            ASSERT_TRUE(g.compute({expected, y})) << what;
            expect_close(g.read(y), g.read(expected), 2e-3f, 1e-2f, what);
        }
}

// The input has the 66 bins and 12 frames that causal stage one produces from 129 bins and 21
// frames. Because it is all ones, the output shows the mask itself.
TEST_F(PreEncodeTest, MaskStepZeroesWhatLiesBeyondTheHalvedSizes) {
    GraphRun g;
    auto x = with(g, {66, 12, 2, 1}, std::vector<float>(66 * 12 * 2, 1.0f));
    int64_t f = 129, t = 21;
    // Switched off, the step must return the very same tensor and leave the sizes alone, so the
    // next call still starts from 129 and 21.
    ggml_tensor * same = conformer::pre_encode_mask_step(false, f, t, g.ctx(), x);
    EXPECT_EQ(same, x.t);
    EXPECT_EQ(f, 129);
    // `f` and `t` are passed by reference and come back halved, ready for the next stage: 129 → 65
    // and 21 → 11.
    ggml_tensor * y = conformer::pre_encode_mask_step(true, f, t, g.ctx(), x);
    EXPECT_EQ(f, 65);
    EXPECT_EQ(t, 11);
    ASSERT_TRUE(g.compute({y}));
    const auto v = g.read(y);
    for (int64_t c = 0; c < 2; ++c)
        for (int64_t i = 0; i < 12; ++i)
            for (int64_t j = 0; j < 66; ++j) {
                // Bins run fastest, then frames, then channels. Bin 65 and frame 11 lie just past
                // the halved sizes and must be zero. Ones times a mask of ones and zeros are
                // exact, so no tolerance is needed.
                const float expected = (j < 65 && i < 11) ? 1.0f : 0.0f;
                ASSERT_EQ(v[static_cast<size_t>((c * 12 + i) * 66 + j)], expected) << "bin " << j << " frame " << i;
            }
}

// Checks the names with a prefix and with null. The mask names are fixed and must be present in
// both cases.
TEST_F(PreEncodeTest, StagesAreNamedOnlyWithAPrefix) {
    for (const char * prefix : {"stream.enc.pre_encode", static_cast<const char *>(nullptr)}) {
        GraphRun g;
        PreEncodeFixture f(rnd_, g, 2, 2, 4, GGML_TYPE_F32);
        auto mel = rand(g, {9, 16, 1, 1});
        PreEncodeMasks masks;
        ggml_tensor * y = conformer::pre_encode(g.ctx(), f.w, mel, ConvPathFlags{}, prefix, nullptr, &masks);
        ASSERT_NE(y, nullptr);
        // Nothing is computed in this test, so the graph has to be expanded by hand before tensors
        // can be found in it by name.
        ggml_build_forward_expand(g.graph(), y);
        for (const char * stage : {"mel_t", "conv0", "relu0", "conv2", "conv3", "relu3", "conv5", "conv6", "relu6",
                                   "permuted", "flat_pre", "flat", "linear", "out"}) {
            // For a null prefix the name tried is "." plus the stage, which catches a build that
            // joins an empty prefix instead of leaving the stage unnamed.
            const std::string name = std::string(prefix ? prefix : "") + "." + stage;
            EXPECT_EQ(ggml_graph_get_tensor(g.graph(), name.c_str()) != nullptr, prefix != nullptr) << name;
        }
        for (const char * name : {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3"})
            EXPECT_NE(ggml_graph_get_tensor(g.graph(), name), nullptr) << name;
        // Default flags leave kestrel masking off, so asking for masks yields the valid ones
        // alone.
        EXPECT_EQ(masks.extent_mask_s2, nullptr);
        EXPECT_EQ(masks.extent_mask_s3, nullptr);
    }
}

TEST_F(PreEncodeTest, WidthMismatchIsLoggedAndReturnsNull) {
    // A null `arch` must fall back to "conformer" in the message.
    for (const char * arch : {"parakeet stream", static_cast<const char *>(nullptr)}) {
        // The log sink is process-wide: watch it from a child process.
        const auto r = run_isolated({}, [&] {
            GraphRun g;
            // F' × S is 2 × 4 = 8, but the projection is built 12 wide.
            PreEncodeFixture f(rnd_, g, 4, 2, 8, GGML_TYPE_F32, 12);
            auto mel = rand(g, {9, 16, 1, 1});
            std::vector<std::pair<int, std::string>> lines;
            // The callback captures nothing, so the vector travels through the user pointer.
            set_log_callback(
                [](int level, const char * text, void * seen) {
                    static_cast<std::vector<std::pair<int, std::string>> *>(seen)->emplace_back(level, text);
                },
                &lines);
            ggml_tensor * y = conformer::pre_encode(g.ctx(), f.w, mel, ConvPathFlags{}, nullptr, arch, nullptr);
            // Unhooks the callback before `lines` goes out of scope, since the log would otherwise
            // keep a pointer to a dead local.
            set_log_callback(nullptr, nullptr);
            // The child reports through two channels: its exit code is the log level and its
            // stderr the message. 100 stands in for the level if a tensor came back or the number
            // of messages was not one.
            if (y || lines.size() != 1) return 100;
            fprintf(stderr, "%s", lines[0].second.c_str());
            return lines[0].first;
        });
        EXPECT_EQ(r.exit_code, kLogError);
        EXPECT_EQ(r.output, std::string(arch ? arch : "conformer") +
                                " encoder: pre_encode_in mismatch: F'*C=8 but out_w expects 12");
    }
}

}  // namespace
}  // namespace sornak::test
