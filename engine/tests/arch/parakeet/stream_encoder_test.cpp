// The cache-aware chunk encoder: chunk after chunk over one utterance's features it gives the
// whole encoder's frames and tokens; the graph is rebuilt only for a new geometry; the chunk mask
// opens what the caches hold; and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/session_fixture.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_encoder.h"
#include "arch/parakeet/stream_fixture.h"
#include "support/files.h"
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

    // The encoder window of mel frames [first, first + window) of n_mels rows of `n_frames`.
    static std::vector<float> window_of(const std::vector<float> & mel, int n_mels, int n_frames, int first,
                                        int window) {
        std::vector<float> out(static_cast<size_t>(n_mels) * window, 0.0f);
        for (int r = 0; r < n_mels; ++r)
            for (int j = 0; j < window; ++j)
                if (first + j >= 0 && first + j < n_frames)
                    out[static_cast<size_t>(r) * window + j] = mel[static_cast<size_t>(r) * n_frames + first + j];
        return out;
    }

    TempDir dir_;
};

TEST_F(StreamEncoderTest, ChunkByChunkEqualsTheWholeEncoder) {
    const ParakeetFixture f = cache_aware_fixture();
    Loaded m(write(f, "cache_aware.gguf"));
    ASSERT_TRUE(m.session);
    ParakeetSession & s = m.parakeet_session();
    const auto & model = m.parakeet_model();

    // The whole encoder over 4 s: 401 mel frames, 51 encoder frames, and its greedy tokens.
    const std::vector<float> pcm = noise(64000, 3);
    ASSERT_EQ(m.run(pcm), SORNAK_STATUS_OK);
    const std::vector<float> whole = s.enc_out_host;
    std::vector<int32_t> whole_ids;
    for (const auto & t : s.decoded) whole_ids.push_back(t.id);
    ASSERT_FALSE(whole_ids.empty());
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    ASSERT_EQ(model.frontend->compute(pcm.data(), pcm.size(), mel, n_mels, n_frames, 0, 0), 0);
    ASSERT_EQ(n_frames, 401);

    // The chunks: 9 mel frames first (2 encoder frames), then 16 new ones with 9 of context.
    ASSERT_EQ(parakeet::stream_begin(m.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    const auto & p = s.stream_progress;
    ASSERT_EQ(p.new_first, 9);
    ASSERT_EQ(p.window_first, 9);
    ASSERT_EQ(p.new_later, 16);
    ASSERT_EQ(p.window_later, 25);
    ASSERT_EQ(p.drop_later, 2);
    std::vector<float> streamed;
    int consumed = 0;
    for (int chunk = 0; consumed + (chunk ? 16 : 9) <= n_frames; ++chunk) {
        SCOPED_TRACE(chunk);
        const int fresh = chunk ? 16 : 9, window = chunk ? 25 : 9, drop = chunk ? 2 : 0;
        const std::vector<float> in = window_of(mel, n_mels, n_frames, consumed - (window - fresh), window);
        ASSERT_EQ(parakeet::stream_step(s, model, in.data(), window, drop, fresh, nullptr, nullptr, 0),
                  SORNAK_STATUS_OK);
        streamed.insert(streamed.end(), s.chunk_encoder.enc_out.begin(), s.chunk_encoder.enc_out.end());
        consumed += fresh;
        EXPECT_EQ(p.mel_consumed, consumed);
        EXPECT_EQ(s.chunk_encoder.cached_frames, std::min(2 * (chunk + 1), f.att_context_left));
    }
    ASSERT_EQ(streamed.size(), static_cast<size_t>(50 * f.d_model));
    expect_close(streamed, std::vector<float>(whole.begin(), whole.begin() + 50 * f.d_model), 2e-4f, 2e-4f,
                 "streamed frames");
    std::vector<int32_t> ids;
    for (const auto & t : p.decoded) ids.push_back(t.id);
    // The whole run decoded one frame more.
    ASSERT_LE(ids.size(), whole_ids.size());
    EXPECT_EQ(ids, std::vector<int32_t>(whole_ids.begin(), whole_ids.begin() + static_cast<ptrdiff_t>(ids.size())));
    EXPECT_EQ(s.stream_frame_offset, 50);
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
