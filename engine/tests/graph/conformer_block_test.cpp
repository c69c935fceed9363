// One conformer block against the formulas, its taps, and cache-aware streaming: a run chunk by
// chunk that carries its caches equals the whole run under the matching chunk mask.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "graph/conformer.h"
#include "graph/conformer_fixture.h"

namespace sornak::test {
namespace {

using ConformerBlockTest = GraphTest;

// Collects the tensors a block reports, in the order of the calls. record() casts self back, so
// the tap must be given the address of a TapLog. The tensors belong to the graph's context, so the
// log is useful only while that GraphRun lives.
struct TapLog {
    std::vector<std::pair<std::string, ggml_tensor *>> stages;
    static void record(void * self, const char * stage, ggml_tensor * t) {
        static_cast<TapLog *>(self)->stages.emplace_back(stage, t);
    }
};

// Shared by the stage tests and the streaming tests. Masks, caches and context limits keep their
// defaults until the caller sets them.
ConformerAttnOptions options(int64_t d, int64_t kernel) {
    ConformerAttnOptions opt;
    opt.d_model = static_cast<int32_t>(d);
    opt.n_heads = 4;
    opt.conv_kernel = static_cast<int32_t>(kernel);
    return opt;
}

TEST_F(ConformerBlockTest, MatchesTheFormulasStageByStage) {
    struct Case {
        const char * what;
        int64_t b;
        bool biases, layer_norm, flash;
        int acl, acr;
    };
    const Case cases[] = {
        {"batch of two, batch norm", 2, true, false, false, -1, -1},
        {"one sequence, layer norm, limited context, no biases", 1, false, true, false, 3, 2},
        {"flash attention", 2, true, false, true, -1, -1},
    };
    for (const auto & c : cases) {
        GraphRun g;
        BlockShape shape;
        shape.biases = c.biases;
        BlockFixture f(rnd_, g, shape);
        const int64_t d = shape.d, t = 10;
        // The left limit alone decides, so a case has to set both limits or neither. Limits of 3
        // and 2 give 6 rows starting at distance 3, while an unlimited run over 10 frames needs 19
        // rows starting at 9.
        const bool limited = c.acl >= 0;
        const int64_t rows = limited ? c.acl + c.acr + 1 : 2 * t - 1, dist0 = limited ? c.acl : t - 1;
        auto x = rand(g, {d, t, c.b}, 1.0f);
        auto table = rand(g, {d, rows}, 1.0f);
        ConformerAttnOptions opt = options(d, shape.kernel);
        opt.conv_layer_norm = c.layer_norm;
        opt.use_flash = c.flash;
        opt.kv_cast = 1;
        opt.att_context_left = c.acl;
        opt.att_context_right = c.acr;
        TapLog log;
        const BlockTap tap{&TapLog::record, &log};
        ggml_tensor * y = conformer::block(g.ctx(), x, table, f.w, opt, &tap);
        ASSERT_NE(y, nullptr);
        // Fatal on purpose, since the loop below indexes five stages.
        ASSERT_EQ(log.stages.size(), 5u) << c.what;
        const char * names[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
        std::vector<ggml_tensor *> outs;
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(log.stages[i].first, names[i]) << c.what;
            outs.push_back(log.stages[i].second);
        }
        // The last tap must report the returned tensor itself, not a copy of it.
        EXPECT_EQ(log.stages[4].second, y);
        // Every tapped stage is requested as an output so that its values can be read afterwards,
        // which shows the first stage that departs from the reference.
        ASSERT_TRUE(g.compute(outs));
        const auto ref =
            run_numpy(std::string(kWeightsScript) + "s = ref.block(inputs['x'], p, 4, 5, inputs['pe'], " +
                          std::to_string(dist0) + ", conv_kw={'layer_norm_conv': " + (c.layer_norm ? "True" : "False") +
                          "})\n"
                          "for i, v in enumerate(s): outputs['s%d' % i] = v",
                      f.with({{"x", arr(x)}, {"pe", arr(table)}}), kConformerRef);
        // Flash attention affects each stage from after_attn on, so its wider tolerance is used
        // for the whole case.
        const float tol = c.flash ? 1e-2f : 3e-4f;
        for (size_t i = 0; i < 5; ++i)
            expect_close(g.read(outs[i]), ref.at("s" + std::to_string(i)).data, tol, tol,
                         std::string(c.what) + " " + names[i]);
    }
}

// The first feed-forward stage has already been reported when attention refuses the table. The
// block must then return null and not pass a null tensor on to the convolution.
TEST_F(ConformerBlockTest, FailedAttentionReturnsNullWithoutLaterStages) {
    GraphRun g;
    BlockFixture f(rnd_, g, BlockShape{});
    auto x = rand(g, {16, 4, 1});
    auto cache = rand(g, {16, 3, 1});
    auto table = rand(g, {16, 5});  // a cached run needs 3 + 4 + 4 - 1 rows
    ConformerAttnOptions opt = options(16, 5);
    // The cache adds 3 keys to the 4 of the chunk, which makes attention rectangular: 4 queries
    // against 7 keys need 10 rows, and the table has 5.
    opt.attn_cache = cache;
    TapLog log;
    const BlockTap tap{&TapLog::record, &log};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(conformer::block(g.ctx(), x, table, f.w, opt, &tap), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("rectangular pos_emb length 5"), std::string::npos);
    ASSERT_EQ(log.stages.size(), 1u);
    EXPECT_EQ(log.stages[0].first, "after_ff1");
}

// Cache-aware streaming geometry: chunks of c = right + 1 frames, left context of n_left chunks,
// a causal convolution whose left context is carried in the convolution cache.
class StreamingBlockTest : public GraphTest {
  protected:
    // kCache and kT count frames: 4 cached frames and 8 in total. Four chunks are enough to fill
    // the cache and then push out its oldest frames, which happens before the last chunk.
    static constexpr int64_t kD = 16, kKernel = 5, kChunk = 2, kLeftChunks = 2, kCache = kChunk * kLeftChunks,
                             kChunks = 4, kT = kChunk * kChunks;

    // One positional vector per relative distance in [-kT, kT], shared by both tables.
    std::vector<float> table_rows(const std::vector<float> & per_distance, int64_t rows, int64_t dist0) const {
        // Both runs must use the same vector for the same distance although their tables start at
        // different ones. The whole run covers 7 down to -7 and a chunk 5 down to -1, so row 0 of
        // a chunk's table equals row 2 of the whole table.
        std::vector<float> out;
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t dist = dist0 - r;
            const auto * row = &per_distance[static_cast<size_t>((dist + kT) * kD)];
            out.insert(out.end(), row, row + kD);
        }
        return out;
    }

    ConformerAttnOptions stream_options() const {
        ConformerAttnOptions opt = options(kD, kKernel);
        opt.full_chunk_mask = 1;
        // The context is all on the left. A convolution that looked ahead would need frames of the
        // next chunk, and the streamed run could not equal the whole one.
        opt.conv_context_left = static_cast<int32_t>(kKernel - 1);
        opt.conv_context_right = 0;
        return opt;
    }

    // The whole sequence at once under the chunk mask.
    std::vector<float> whole_run(uint64_t weight_seed, const std::vector<float> & x, const std::vector<float> & e) {
        GraphRun g;
        // Weights are drawn afresh for each graph, so the same seed, with the fixture as the first
        // to draw from it, is what gives both runs the same block.
        Randoms wr(weight_seed);
        BlockFixture f(wr, g, BlockShape{});
        ggml_tensor * xin = g.input(GGML_TYPE_F32, {kD, kT, 1}, x);
        ggml_tensor * table = g.input(GGML_TYPE_F32, {kD, 2 * kT - 1}, table_rows(e, 2 * kT - 1, kT - 1));
        std::vector<float> mask(static_cast<size_t>(kT * kT), -INFINITY);
        for (int64_t i = 0; i < kT; ++i) {
            const int64_t k = i / kChunk;
            // Frame 7 is in chunk 3 and sees frames 2 to 7. No upper clip is needed because kT is
            // a multiple of kChunk.
            for (int64_t j = std::max<int64_t>(k - kLeftChunks, 0) * kChunk; j < (k + 1) * kChunk; ++j)
                mask[static_cast<size_t>(i * kT + j)] = 0.0f;
        }
        ConformerAttnOptions opt = stream_options();
        opt.attn_mask = g.input(GGML_TYPE_F32, {kT, kT, 1, 1}, mask);
        ggml_tensor * y = conformer::block(g.ctx(), xin, table, f.w, opt, nullptr);
        // EXPECT is used because a fatal ASSERT can only be placed in a function that returns
        // void.
        EXPECT_NE(y, nullptr);
        EXPECT_TRUE(g.compute({y}));
        return g.read(y);
    }

    // Chunk after chunk, carrying the caches from each graph into the next.
    std::vector<float> streamed_run(uint64_t weight_seed, const std::vector<float> & x, const std::vector<float> & e,
                                    bool kv_caches) {
        // Zeros are a valid start: the mask hides attention slots that are not filled yet, and
        // zeros in the convolution cache act as left padding.
        std::vector<float> attn_cache(kD * kCache, 0.0f), k_cache = attn_cache, v_cache = attn_cache;
        std::vector<float> conv_cache((kKernel - 1) * kD, 0.0f), out;
        int64_t cached = 0;
        for (int64_t chunk = 0; chunk < kChunks; ++chunk) {
            // Each chunk gets its own graph, so the caches travel between graphs only through the
            // vectors declared above the loop.
            GraphRun g;
            Randoms wr(weight_seed);
            BlockFixture f(wr, g, BlockShape{});
            std::vector<float> xc(x.begin() + chunk * kChunk * kD, x.begin() + (chunk + 1) * kChunk * kD);
            ggml_tensor * xin = g.input(GGML_TYPE_F32, {kD, kChunk, 1}, xc);
            // 2 queries against 4 cached and 2 new keys give 7 rows, starting at distance 5, from
            // the chunk's last frame to the oldest cached one.
            const int64_t rows = kCache + 2 * kChunk - 1;
            ggml_tensor * table = g.input(GGML_TYPE_F32, {kD, rows}, table_rows(e, rows, kChunk + kCache - 1));
            // Key column k (cached keys first) is open for the filled cache slots within the left
            // chunks and for the chunk itself.
            std::vector<float> mask(static_cast<size_t>((kCache + kChunk) * kChunk), -INFINITY);
            for (int64_t t = 0; t < kChunk; ++t) {
                // The chunk's index counted from the start of the cache, which is 2 for both
                // frames here. The left limit then falls on key 0, so the fill level decides what
                // is open: keys 4 and 5 for the first chunk, 2 to 5 for the second, all six after
                // that.
                const int64_t i = (kCache + t) / kChunk;
                for (int64_t k = 0; k < kCache + kChunk; ++k)
                    if (k >= kCache - cached && k >= std::max<int64_t>(0, i - kLeftChunks) * kChunk &&
                        k < (i + 1) * kChunk)
                        mask[static_cast<size_t>(t * (kCache + kChunk) + k)] = 0.0f;
            }
            ConformerAttnOptions opt = stream_options();
            opt.attn_mask = g.input(GGML_TYPE_F32, {kCache + kChunk, kChunk, 1, 1}, mask);
            opt.attn_cache = g.input(GGML_TYPE_F32, {kD, kCache, 1}, attn_cache);
            // Time comes first in this cache, while the attention caches have channels first.
            opt.conv_cache = g.input(GGML_TYPE_F32, {kKernel - 1, kD, 1}, conv_cache);
            opt.conv_cache_out = g.input(GGML_TYPE_F32, {kKernel - 1, kD, 1});
            // compute() is asked for y alone, so the cache writes have to be part of this graph to
            // run at all.
            opt.cache_graph = g.graph();
            if (kv_caches) {
                // attn_cache is still passed in this mode, but it is never updated and stays zero.
                // The run can match only if the key and value caches are used in its place.
                opt.k_cache = g.input(GGML_TYPE_F32, {kD, kCache, 1}, k_cache);
                opt.v_cache = g.input(GGML_TYPE_F32, {kD, kCache, 1}, v_cache);
                opt.k_cache_out = g.input(GGML_TYPE_F32, {kD, kCache, 1});
                opt.v_cache_out = g.input(GGML_TYPE_F32, {kD, kCache, 1});
            } else {
                opt.attn_cache_out = g.input(GGML_TYPE_F32, {kD, kCache, 1});
            }
            ggml_tensor * y = conformer::block(g.ctx(), xin, table, f.w, opt, nullptr);
            EXPECT_NE(y, nullptr);
            // EXPECT does not stop the function, so a null result has to leave before it reaches
            // compute().
            if (!y) return {};
            EXPECT_TRUE(g.compute({y}));
            const auto yc = g.read(y);
            out.insert(out.end(), yc.begin(), yc.end());
            // Read back before the end of the iteration, when this chunk's graph is destroyed.
            conv_cache = g.read(opt.conv_cache_out);
            if (kv_caches) {
                k_cache = g.read(opt.k_cache_out);
                v_cache = g.read(opt.v_cache_out);
            } else {
                attn_cache = g.read(opt.attn_cache_out);
            }
            // Goes 2, 4, 4 and stops at the cache size. It is raised after the chunk has run, so
            // the first chunk sees an empty cache.
            cached = std::min(cached + kChunk, kCache);
        }
        return out;
    }
};

TEST_F(StreamingBlockTest, ChunksWithCachesEqualTheWholeRun) {
    const auto x = rnd_.values(static_cast<size_t>(kD * kT), 1.0f);
    // One vector for each distance from -8 to 8, so 17 in all, which covers both tables.
    const auto e = rnd_.values(static_cast<size_t>((2 * kT + 1) * kD), 1.0f);
    const auto whole = whole_run(77, x, e);
    expect_close(streamed_run(77, x, e, false), whole, 2e-4f, 2e-4f, "attention-input cache");
    expect_close(streamed_run(77, x, e, true), whole, 2e-4f, 2e-4f, "key/value caches");
}

}  // namespace
}  // namespace sornak::test
