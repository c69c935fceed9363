// The encoder graph: its output against the numpy reference (rotary attention at base 5000 with
// queries and keys rotated and values not), frame counts, the dump taps' names, and which
// attention form each back end gets.
#include <gtest/gtest.h>

#include <ggml.h>

#include <string>
#include <vector>

#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/loaded_gigaam.h"

namespace sornak::test {
namespace {

// Tests the encoder at two levels. The first test runs a two-layer encoder on random mel input and
// compares the values with numpy. The others only build graphs or count frames: the
// GigaamGraphShape fixture gives each test its own ggml context, build() puts a graph of 40 mel
// frames in it, and the tests look at tensor pointers, names, shapes and operations without
// computing anything.
TEST(GigaamEncoderTest, OutputMatchesNumpy) {
    GigaamFixture f;
    f.n_layers = 2;
    const LoadedGigaam g(f);
    ASSERT_TRUE(g.ok());
    const int n_frames = 101;
    const std::vector<float> mel = random_values(static_cast<size_t>(f.num_mels * n_frames), 21, 3.0f);
    std::vector<float> out;
    int t = 0, d = 0;
    ASSERT_EQ(gigaam::encode(g.s(), g.m(), mel.data(), n_frames, false, &out, &t, &d), SORNAK_STATUS_OK);
    // The input is about halved twice: 101 frames become 51 and then 26.
    EXPECT_EQ(t, 26);
    EXPECT_EQ(d, f.d_model);

    // The numpy side gets the fixture's own tensors under their names, plus the same mel values
    // with one row per mel band.
    std::map<std::string, Array> in = encoder_arrays(f);
    in["mel"] = {{f.num_mels, n_frames}, mel};
    const auto ref = run_numpy(encoder_call(f), in, kGigaamRef);
    expect_close(out, ref.at("enc").data, 1e-3f, 1e-3f);
}

TEST(GigaamEncoderTest, FrameCountsFollowTheSubsampling) {
    struct Case {
        int frames, kernel, t;
    };
    // The expected counts fit two steps of stride 2 with (kernel - 1) / 2 frames of padding on
    // each side. Kernel 5 takes 100 to 50 to 25. The even kernel 4 pads by only 1, so 3 frames
    // shrink to 1 and then to nothing, while 4 frames go to 2 and then 1.
    for (const Case c : {Case{100, 5, 25}, Case{101, 5, 26}, Case{1, 5, 1}, Case{4, 3, 1}, Case{5, 3, 2}, Case{1, 4, 0},
                         Case{3, 4, 0}, Case{4, 4, 1}}) {
        EXPECT_EQ(gigaam::encoder_frame_count(c.frames, c.kernel), c.t) << c.frames << " frames, kernel " << c.kernel;
    }
}

// A graph of the fixture's encoder in a context of its own.
class GigaamGraphShape : public ::testing::Test {
  protected:
    // The last argument turns allocation off, so the context holds only tensor and graph
    // descriptions. It is eight times the size of one encoder context because a test builds up to
    // seven graphs in it, and ggml gives back none of that space before ggml_free.
    void SetUp() override { ctx_ = ggml_init({8 * gigaam::kEncoderContextBytes, nullptr, true}); }
    void TearDown() override { ggml_free(ctx_); }

    gigaam::GigaamEncoderGraph build(const LoadedGigaam & g, const char * backend, int batch, bool masked) {
        return gigaam::build_encoder_graph(ctx_, g.m().weights, g.m().hparams, 40, backend, batch, masked);
    }

    // Looks for the fused attention operation among the graph's nodes, which is how the tests tell
    // the two attention forms apart.
    static bool has_flash(const gigaam::GigaamEncoderGraph & g) {
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i)
            if (ggml_graph_node(g.graph, i)->op == GGML_OP_FLASH_ATTN_EXT) return true;
        return false;
    }

    ggml_context * ctx_ = nullptr;
};

TEST_F(GigaamGraphShape, TapsAreTheFirstMiddleAndLastBlocks) {
    struct Case {
        int layers, mid, last;
    };
    // The middle block fits layers / 2 - 1 in integer arithmetic: 16 gives 7, 4 gives 1, and a
    // single layer gives -1, meaning there is no middle block.
    for (const Case c : {Case{16, 7, 15}, Case{1, -1, 0}, Case{4, 1, 3}}) {
        GigaamFixture f;
        f.n_layers = c.layers;
        const LoadedGigaam g(f);
        ASSERT_TRUE(g.ok());
        const gigaam::GigaamEncoderGraph eg = build(g, "CPU", 1, false);
        ASSERT_NE(eg.graph, nullptr);
        EXPECT_EQ(eg.mid_block, c.mid);
        EXPECT_EQ(eg.last_block, c.last);
        ASSERT_EQ(eg.block_outputs.size(), static_cast<size_t>(c.layers));
        EXPECT_EQ(eg.output, eg.encoded);
        // A tensor has one name, so the last block's output is called this and not
        // enc.block.N.out.
        EXPECT_STREQ(eg.encoded->name, "rnnt.encoded");
        EXPECT_EQ(eg.block_outputs.back(), eg.encoded);
        // With one layer the first block is also the last and carries the encoded name, so the
        // check needs at least two layers.
        if (c.layers > 1) {
            EXPECT_STREQ(eg.block_outputs.front()->name, "enc.block.0.out");
        }
        if (c.mid >= 0) {
            const std::string mid = "enc.block." + std::to_string(c.mid) + ".out";
            EXPECT_STREQ(eg.block_outputs[static_cast<size_t>(c.mid)]->name, mid.c_str());
        }
        EXPECT_STREQ(eg.subsample_out->name, "enc.subsample.out");
        // The 40 frames given by build() become 20 and then 10.
        EXPECT_EQ(eg.subsample_out->ne[1], 10);
    }
}

TEST_F(GigaamGraphShape, FlashAttentionOnlyForUnmaskedInputOffTheCpu) {
    const LoadedGigaam g(GigaamFixture{});
    ASSERT_TRUE(g.ok());
    struct Case {
        const char * backend;
        int batch;
        bool masked, flash;
    };
    // No back end name counts as the CPU, but "CP" does not, which shows that the whole name is
    // compared and not just its beginning. The final case asks for masking with a batch of one and
    // still gets flash attention.
    for (const Case c : {Case{"CPU", 1, false, false}, Case{nullptr, 1, false, false}, Case{"CP", 1, false, true},
                         Case{"Vulkan0", 1, false, true}, Case{"Vulkan0", 3, false, true},
                         Case{"Vulkan0", 3, true, false}, Case{"Vulkan0", 1, true, true}}) {
        const gigaam::GigaamEncoderGraph eg = build(g, c.backend, c.batch, c.masked);
        ASSERT_NE(eg.graph, nullptr);
        const std::string what = std::string(c.backend ? c.backend : "(none)") + " batch " + std::to_string(c.batch);
        EXPECT_EQ(has_flash(eg), c.flash) << what;
        // A batch of one is never masked.
        const bool masks = c.masked && c.batch > 1;
        // The three masks are graph inputs that exist together or not at all; a null pointer tells
        // the caller there is nothing to fill in.
        EXPECT_EQ(eg.attn_pad_mask != nullptr, masks) << what;
        EXPECT_EQ(eg.conv_pad_mask != nullptr, masks) << what;
        EXPECT_EQ(eg.stage_mask_1 != nullptr, masks) << what;
        EXPECT_EQ(eg.mel_in->ne[2], c.batch) << what;
    }
}

// Without blocks the output falls back to the subsampling result. Code that reads encoded or
// positions must therefore accept null, even though the graph itself was built.
TEST_F(GigaamGraphShape, NoBlocksGiveNoEncodedOutput) {
    GigaamFixture f;
    f.n_layers = 0;
    const LoadedGigaam g(f);
    ASSERT_TRUE(g.ok());
    const gigaam::GigaamEncoderGraph eg = build(g, "CPU", 1, false);
    ASSERT_NE(eg.graph, nullptr);
    EXPECT_EQ(eg.encoded, nullptr);
    EXPECT_EQ(eg.output, eg.subsample_out);
    EXPECT_EQ(eg.positions, nullptr);
}

TEST_F(GigaamGraphShape, InvalidArgumentsBuildNothing) {
    const LoadedGigaam g(GigaamFixture{});
    ASSERT_TRUE(g.ok());
    // Zero mel frames here and a null context below are both refused by returning a graph struct
    // whose mel_in is null.
    EXPECT_EQ(gigaam::build_encoder_graph(ctx_, g.m().weights, g.m().hparams, 0, "CPU", 1, false).mel_in, nullptr);
    EXPECT_EQ(gigaam::build_encoder_graph(nullptr, g.m().weights, g.m().hparams, 40, "CPU", 1, false).mel_in, nullptr);
}

}  // namespace
}  // namespace sornak::test
