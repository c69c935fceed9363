// The cache-aware chunk encoder: chunk after chunk over one utterance's features it gives the
// whole encoder's frames and tokens; the graph is rebuilt only for a new geometry; the chunk mask
// opens what the caches hold; and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/parakeet/session_fixture.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_encoder.h"
#include "arch/parakeet/stream_fixture.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

using parakeet::ParakeetSession;

class StreamEncoderTest : public ::testing::Test {
  protected:
    std::string write(const ParakeetFixture & f, const std::string & name) {
        const std::string path = dir_.file(name);
        write_stream_model(f, path);
        return path;
    }

    TempDir dir_;
};

// The encoder window of mel frames [first, first + window) of n_mels rows of `n_frames`.
std::vector<float> window_of(const std::vector<float> & mel, int n_mels, int n_frames, int first, int window) {
    std::vector<float> out(static_cast<size_t>(n_mels) * window, 0.0f);
    for (int r = 0; r < n_mels; ++r)
        for (int j = 0; j < window; ++j)
            if (first + j >= 0 && first + j < n_frames)
                out[static_cast<size_t>(r) * window + j] = mel[static_cast<size_t>(r) * n_frames + first + j];
    return out;
}

// 4 s through the whole encoder (401 mel frames, 51 encoder frames) and through the chunk encoder
// over the same features: 9 mel frames first (2 encoder frames), then 16 new ones with 9 of
// context, 25 chunks in all.
struct ChunkedRun {
    sornak_status status = SORNAK_STATUS_OK;
    std::vector<float> whole, streamed;  // the first 50 frames of the whole encoder; the chunks' frames
    std::vector<int32_t> whole_ids, streamed_ids;
    int chunks = 0;
    bool graph_kept = false;  // a chunk kept its graph for the next one
};

ChunkedRun run_chunked(const Loaded & m, int d_model) {
    ChunkedRun out;
    ParakeetSession & s = m.parakeet_session();
    const auto & model = m.parakeet_model();
    const std::vector<float> pcm = noise(64000, 3);
    if ((out.status = m.run(pcm)) != SORNAK_STATUS_OK) return out;
    out.whole.assign(s.enc_out_host.begin(), s.enc_out_host.begin() + 50 * d_model);
    for (const auto & t : s.decoded) out.whole_ids.push_back(t.id);
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    model.frontend->compute(pcm.data(), pcm.size(), mel, n_mels, n_frames, 0, 0);
    if ((out.status = parakeet::stream_begin(m.session.get(), nullptr, nullptr)) != SORNAK_STATUS_OK) return out;
    for (int consumed = 0; consumed + (out.chunks ? 16 : 9) <= n_frames; ++out.chunks) {
        const int fresh = out.chunks ? 16 : 9, window = out.chunks ? 25 : 9, drop = out.chunks ? 2 : 0;
        const std::vector<float> in = window_of(mel, n_mels, n_frames, consumed - (window - fresh), window);
        out.status = parakeet::stream_step(s, model, in.data(), window, drop, fresh, nullptr, nullptr, 0);
        if (out.status != SORNAK_STATUS_OK) return out;
        out.streamed.insert(out.streamed.end(), s.chunk_encoder.enc_out.begin(), s.chunk_encoder.enc_out.end());
        out.graph_kept = out.graph_kept || s.chunk_encoder.graph_valid;
        consumed += fresh;
    }
    for (const auto & t : s.stream_progress.decoded) out.streamed_ids.push_back(t.id);
    return out;
}

// The whole run decoded one frame more than the chunks.
bool prefix_of(const std::vector<int32_t> & part, const std::vector<int32_t> & whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST_F(StreamEncoderTest, ChunkByChunkEqualsTheWholeEncoder) {
    const ParakeetFixture f = cache_aware_fixture();
    Loaded m(write(f, "cache_aware.gguf"));
    ASSERT_TRUE(m.session);
    const ParakeetSession & s = m.parakeet_session();
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    const auto & p = s.stream_progress;
    EXPECT_EQ(p.new_first, 9);
    EXPECT_EQ(p.window_first, 9);
    EXPECT_EQ(p.new_later, 16);
    EXPECT_EQ(p.window_later, 25);
    EXPECT_EQ(p.drop_later, 2);

    const ChunkedRun r = run_chunked(m, f.d_model);
    ASSERT_EQ(r.status, SORNAK_STATUS_OK);
    ASSERT_EQ(r.chunks, 25);
    ASSERT_EQ(r.streamed.size(), r.whole.size());
    expect_close(r.streamed, r.whole, 2e-4f, 2e-4f, "streamed frames");
    ASSERT_FALSE(r.whole_ids.empty());
    EXPECT_TRUE(prefix_of(r.streamed_ids, r.whole_ids));
    EXPECT_TRUE(r.graph_kept);
    EXPECT_EQ(p.mel_consumed, 9 + 24 * 16);
    EXPECT_EQ(s.chunk_encoder.cached_frames, f.att_context_left);
    EXPECT_EQ(s.stream_frame_offset, 50);
}

// With dumping on the chunks run on the attention-input caches and a graph of their own each; run
// afresh (the dump switch is read once per process) by the test below.
TEST_F(StreamEncoderTest, DISABLED_DumpingProbe) {
    const char * model = std::getenv("SORNAK_TEST_STREAM_MODEL");
    if (!model) std::_Exit(2);
    Loaded m(model);
    if (!m.session) std::_Exit(3);
    const ChunkedRun r = run_chunked(m, cache_aware_fixture().d_model);
    if (r.status != SORNAK_STATUS_OK) std::_Exit(4);
    if (r.graph_kept) std::_Exit(5);
    for (size_t i = 0; i < r.whole.size(); ++i)
        if (r.streamed.size() != r.whole.size() ||
            std::fabs(r.streamed[i] - r.whole[i]) > 2e-4f * (1 + std::fabs(r.whole[i])))
            std::_Exit(6);
    std::_Exit(prefix_of(r.streamed_ids, r.whole_ids) ? 0 : 7);
}

TEST_F(StreamEncoderTest, DumpingUsesTheAttentionInputCaches) {
    const std::string model = write(cache_aware_fixture(), "cache_aware.gguf");
    const TempDir dumps;
    const IsolatedResult r =
        run_test_afresh({{"SORNAK_DUMP_DIR", dumps.path().string()}, {"SORNAK_TEST_STREAM_MODEL", model}},
                        "StreamEncoderTest.DISABLED_DumpingProbe");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Chunk 24's window, caches of the first, middle and last layer (0 and 1 of two), its frames.
    for (const char * name :
         {"stream.chunk.24.mel_in", "stream.chunk.24.cache_lc_in_0", "stream.chunk.24.cache_lt_in_1",
          "stream.chunk.24.cache_lc_out_1", "stream.chunk.24.enc_out", "stream.chunk.24.channel_len"})
        EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
    EXPECT_EQ(read_f32((dumps.path() / "stream.chunk.24.channel_len.f32").string()), std::vector<float>{4.0f});
    EXPECT_EQ(read_f32((dumps.path() / "stream.chunk.24.enc_out.f32").string()).size(), 2u * 32u);
}

TEST_F(StreamEncoderTest, GraphIsBuiltOncePerGeometry) {
    Loaded m(write(cache_aware_fixture(), "cache_aware.gguf"));
    ASSERT_TRUE(m.session);
    ParakeetSession & s = m.parakeet_session();
    const auto & model = m.parakeet_model();
    const auto & c = s.chunk_encoder;
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    const std::vector<float> first(16 * 9, 0.1f), later(16 * 25, 0.1f);
    // First chunk: a position input, projections memoised for Lp = 4 + 2·2 − 1, graph not kept.
    ASSERT_EQ(parakeet::stream_step(s, model, first.data(), 9, 0, 9, nullptr, nullptr, 0), SORNAK_STATUS_OK);
    EXPECT_EQ(c.pos_proj_len, 7);
    EXPECT_FALSE(c.graph_valid);
    // Second: the memoised projections, and the graph is kept.
    ASSERT_EQ(parakeet::stream_step(s, model, later.data(), 25, 2, 16, nullptr, nullptr, 0), SORNAK_STATUS_OK);
    ASSERT_TRUE(c.graph_valid);
    EXPECT_EQ(c.graph.pos_emb_in, nullptr);
    const ggml_cgraph * kept = c.graph.graph;
    // Third: the same graph.
    ASSERT_EQ(parakeet::stream_step(s, model, later.data(), 25, 2, 16, nullptr, nullptr, 0), SORNAK_STATUS_OK);
    EXPECT_EQ(c.graph.graph, kept);
    // The end of a run drops it.
    s.end_run();
    EXPECT_FALSE(c.graph_valid);
}

TEST_F(StreamEncoderTest, ChunkMaskOpensFilledCacheSlotsWithinTheLeftChunks) {
    // Tc 4, chunks of 2 frames, 2 chunks of left context; T = 2 query rows, 6 key columns.
    struct Case {
        int cached;
        std::vector<int> open_row0, open_row1;
    };
    const Case cases[] = {
        {0, {4, 5}, {4, 5}},              // first chunk: only itself
        {2, {2, 3, 4, 5}, {2, 3, 4, 5}},  // one chunk held
        {4, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.cached);
        std::vector<float> mask;
        parakeet::stream_chunk_mask(mask, 2, 4, c.cached, 4, 1);
        ASSERT_EQ(mask.size(), 12u);
        for (int row = 0; row < 2; ++row)
            for (int k = 0; k < 6; ++k) {
                const auto & open = row ? c.open_row1 : c.open_row0;
                const bool want = std::find(open.begin(), open.end(), k) != open.end();
                EXPECT_EQ(mask[static_cast<size_t>(row * 6 + k)], want ? 0.0f : -INFINITY) << row << " " << k;
            }
    }
    // Left context 2 with chunks of 1: a query sees its own chunk and two before it.
    std::vector<float> mask;
    parakeet::stream_chunk_mask(mask, 1, 4, 4, 2, 0);
    EXPECT_EQ(mask, (std::vector<float>{-INFINITY, -INFINITY, 0.0f, 0.0f, 0.0f}));
    // A negative right context closes everything.
    parakeet::stream_chunk_mask(mask, 2, 4, 4, 4, -1);
    for (float v : mask) EXPECT_EQ(v, -INFINITY);
}

TEST_F(StreamEncoderTest, Refusals) {
    {
        // Dropping every pre-encoded frame: 9 mel frames give 2.
        Loaded m(write(cache_aware_fixture(), "cache_aware.gguf"));
        ASSERT_TRUE(m.session);
        ParakeetSession & s = m.parakeet_session();
        ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
        const std::vector<float> window(16 * 9, 0.1f);
        LogCapture log;
        EXPECT_EQ(parakeet::stream_step(s, m.parakeet_model(), window.data(), 9, 2, 9, nullptr, nullptr, 0),
                  SORNAK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("parakeet streaming encoder: drop_extra=2 >= T_pre_enc=2"));
    }
    {
        // A TDT head streams nothing: the first chunk fails after the caches took it.
        ParakeetFixture f = cache_aware_fixture();
        f.head = ParakeetHead::kTdt;
        Loaded m(write(f, "tdt.gguf"));
        ASSERT_TRUE(m.session);
        ParakeetSession & s = m.parakeet_session();
        ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
        const std::vector<float> window(16 * 9, 0.1f);
        LogCapture log;
        EXPECT_EQ(parakeet::stream_step(s, m.parakeet_model(), window.data(), 9, 0, 9, nullptr, nullptr, 0),
                  SORNAK_STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(log.contains("streaming decode requires an RNN-T head"));
        EXPECT_EQ(s.chunk_encoder.cached_frames, 2);
        EXPECT_EQ(s.stream_progress.mel_consumed, 0);
    }
    {
        // Degenerate cache sizes: no left context.
        ParakeetFixture f = cache_aware_fixture();
        f.att_context_left = 0;
        f.att_context_choices = {0, 1};
        Loaded m(write(f, "no_left.gguf"));
        ASSERT_TRUE(m.session);
        LogCapture log;
        EXPECT_EQ(parakeet::init_caches(m.parakeet_session(), m.parakeet_model()), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(
            log.contains("parakeet stream init_caches: degenerate sizes (n_layer=2, d_model=32, T_cache=0, k-1=8)"));
    }
}

}  // namespace
}  // namespace sornak::test
