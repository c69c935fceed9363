// Block-local Shaw relative-position attention against a numpy reference written from the
// formulas, by both index paths (distance rows through the relative shift, and one row per pair),
// for frames that fill their blocks and frames that need padding, one sequence and a batch; the
// shift and the row tables exactly; the missing pad refused.
#include "graph/shaw_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_fixture.h"
#include "support/log_capture.h"

namespace sornak::test {
namespace {

using ShawAttentionTest = GraphTest;

// Every call to run_numpy in this file's tests passes this path, and the generated script reaches
// its functions through `ref`.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/shaw_attention_ref.py";

// The fixture's `input` takes float values even for I32 tensors; row numbers this small convert
// exactly.
std::vector<float> as_floats(const std::vector<int32_t> & v) { return std::vector<float>(v.begin(), v.end()); }

// The masks of `b` sequences of t frames in blocks of c: every key past a sequence's last frame
// blocked, laid out (c keys, c queries, blocks × b).
std::vector<float> padding_masks(int64_t t, int64_t c, int64_t n_blocks, int64_t b) {
    // The key's position in the sequence is blk · c + j. With t = 10 and c = 4 the third block
    // holds positions 8 to 11, so its last two keys are blocked. A block always starts before t
    // when the count is rounded up, so each query keeps at least one open key.
    std::vector<float> m;
    for (int64_t s = 0; s < b; ++s)
        for (int64_t blk = 0; blk < n_blocks; ++blk)
            for (int64_t i = 0; i < c; ++i)
                for (int64_t j = 0; j < c; ++j) m.push_back(blk * c + j < t ? 0.0f : -INFINITY);
    return m;
}

// The reference is never told which index path a case used, so distance rows and pair rows are
// both held to the same formula.
TEST_F(ShawAttentionTest, MatchesTheReferenceByBothIndexPaths) {
    // The attention width a = 8 differs from d = 12, which would expose a mix-up of the two. The
    // centre 5 exceeds the largest distance in a block, 3, so only rows 2 to 8 of the 11
    // embeddings are reached.
    const int64_t d = 12, heads = 2, dk = 4, a = heads * dk, c = 4, centre = 5, distances = 2 * centre + 1;
    struct Case {
        const char * what;
        int64_t t, b;
        bool pair_rows;
        bool biases;
    };
    const Case cases[] = {
        {"whole blocks, distance rows", 8, 1, false, true},
        {"whole blocks, pair rows", 8, 1, true, true},
        {"a padded last block, distance rows", 10, 1, false, false},
        {"a padded last block, pair rows", 10, 1, true, true},
        {"a batch of two, distance rows", 7, 2, false, true},
        {"a batch of two, pair rows", 7, 2, true, false},
        {"one frame", 1, 1, false, true},
    };
    // Every case's inputs go to one reference run.
    std::map<std::string, Array> in;
    std::string script;
    std::vector<std::vector<float>> results;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case & cs = cases[k];
        SCOPED_TRACE(cs.what);
        // Rounds up to whole blocks: 8 frames give 2 blocks, 10 give 3 and a single frame gives 1.
        const int64_t n_blocks = (cs.t + c - 1) / c;
        GraphRun g;
        const Tensor x = rand(g, {d, cs.t, cs.b}, 1.0f);
        const Tensor norm_w = rnd_.near_one(g, d), norm_b = rand(g, {d}, 0.1f);
        // Keys and values share one matrix of 2a outputs; `rel` holds one vector of head width for
        // each distance.
        const Tensor q = rand(g, {d, a}, 0.4f), kv = rand(g, {d, 2 * a}, 0.4f), rel = rand(g, {dk, distances}, 0.5f);
        const Tensor out = rand(g, {a, d}, 0.4f), out_b = rand(g, {d}, 0.1f);
        const std::vector<float> masks = padding_masks(cs.t, c, n_blocks, cs.b);
        // The blocks of all sequences are folded into the last dimension, and the dimension of 1
        // is shared by the heads.
        ggml_tensor * mask = g.input(GGML_TYPE_F32, {c, c, 1, n_blocks * cs.b}, masks);
        // Stays null when the frames fill their blocks. Otherwise it supplies the missing frames:
        // 2 for t = 10 and 1 for t = 7.
        ggml_tensor * zero_pad = nullptr;
        if (n_blocks * c > cs.t)
            zero_pad = g.input(GGML_TYPE_F32, {d, n_blocks * c - cs.t, cs.b},
                               std::vector<float>(static_cast<size_t>(d * (n_blocks * c - cs.t) * cs.b), 0.0f));
        // Exactly one of the two is set, and that choice selects the index path: c · c = 16
        // entries for pairs, or 2c − 1 = 7 for distances.
        ggml_tensor *rows = nullptr, *pairs = nullptr;
        if (cs.pair_rows)
            pairs = g.input(GGML_TYPE_I32, {c * c}, as_floats(granite_conformer::pair_rows(c, centre)));
        else
            rows = g.input(GGML_TYPE_I32, {2 * c - 1}, as_floats(granite_conformer::relative_rows(c, centre)));
        // Filled by position, so the order must follow the struct. A null bias leaves that term
        // out, and the reference then gets no such key.
        const ShawAttnWeights w{norm_w, cs.biases ? norm_b.t : nullptr, q, kv, rel, out, cs.biases ? out_b.t : nullptr};
        ggml_tensor * y = granite_conformer::shaw_block_attn(g.ctx(), x, zero_pad, pairs, mask, w, heads, dk, 1e-5f,
                                                             granite_conformer::pack_blocks(n_blocks, c), cs.t, rows);
        // The builder returns null when it refuses its inputs, so this must come before y is
        // dereferenced.
        ASSERT_NE(y, nullptr);
        ASSERT_EQ(y->ne[0], d);
        // The padded frames must be cut off again: 10 frames padded to 12 come back as 10.
        ASSERT_EQ(y->ne[1], cs.t);
        ASSERT_EQ(y->ne[2], cs.b);
        ASSERT_TRUE(g.compute({y}));
        results.push_back(g.read(y));
        const std::string n = std::to_string(k);
        // numpy shapes list the slowest dimension first, the reverse of ggml's, so the same data
        // needs no reordering.
        in["x" + n] = arr({cs.b, cs.t, d}, x.v);
        in["mask" + n] = arr({n_blocks * cs.b, c, c}, masks);
        // The pairs hold pointers, so the tensors are not copied into the list.
        for (const auto & [name, t] : {std::pair{"norm_w", &norm_w}, std::pair{"q", &q}, std::pair{"kv", &kv},
                                       std::pair{"rel", &rel}, std::pair{"out", &out}})
            in[name + n] = arr(*t);
        // `w` is rebuilt for each case, and that case's output is computed before the next
        // assignment replaces it.
        script += "w = {k: inputs[k + '" + n + "'] for k in ('norm_w', 'q', 'kv', 'rel', 'out')}\n";
        if (cs.biases) {
            in["norm_b" + n] = arr(norm_b);
            in["out_b" + n] = arr(out_b);
            script += "w['norm_b'] = inputs['norm_b" + n + "']\nw['out_b'] = inputs['out_b" + n + "']\n";
        }
        script += "outputs['y" + n + "'] = ref.block_attention(inputs['x" + n + "'], w, " + std::to_string(heads) +
                  ", " + std::to_string(dk) + ", " + std::to_string(c) + ", " + std::to_string(n_blocks) + ", " +
                  std::to_string(centre) + ", inputs['mask" + n + "'])\n";
    }
    const auto want = run_numpy(script, in, kRef);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        expect_close(results[k], want.at("y" + std::to_string(k)).data, 2e-5f, 1e-4f);
    }
}

// A −∞ mask entry blocks a key whatever its scores: with every key but the first blocked, each
// query of the block reads the first key's value alone.
TEST_F(ShawAttentionTest, ABlockedKeyStaysBlockedWhateverItsScore) {
    // One head as wide as the model lets every projection be an identity, and t = c fills the
    // block so no pad is needed.
    const int64_t d = 4, heads = 1, dk = 4, c = 3, centre = 3;
    GraphRun g;
    const Tensor x = rand(g, {d, c, 1}, 3.0f);
    // Identity projections and an output that reads the values back.
    std::vector<float> eye(static_cast<size_t>(d * d), 0.0f);
    for (int64_t i = 0; i < d; ++i) eye[static_cast<size_t>(i * d + i)] = 1.0f;
    // Row r of the matrix produces output r. Rows 0 to 3 copy the frame into the key half and rows
    // 4 to 7 copy it into the value half.
    std::vector<float> kv(static_cast<size_t>(d * 2 * d), 0.0f);
    for (int64_t i = 0; i < d; ++i) {
        kv[static_cast<size_t>(i * d + i)] = 1.0f;
        kv[static_cast<size_t>((d + i) * d + i)] = 1.0f;
    }
    // Large relative embeddings favour the blocked keys.
    std::vector<float> rel(static_cast<size_t>(dk * (2 * centre + 1)), 50.0f);
    std::vector<float> mask(static_cast<size_t>(c * c), -INFINITY);
    // Opens column 0 of each query's row, at indices 0, 3 and 6.
    for (int64_t i = 0; i < c; ++i) mask[static_cast<size_t>(i * c)] = 0.0f;
    // A gain of one and no bias leave the normalised frame unchanged on its way to the output.
    const ShawAttnWeights w{g.input(GGML_TYPE_F32, {d}, std::vector<float>(d, 1.0f)),
                            nullptr,
                            g.input(GGML_TYPE_F32, {d, d}, eye),
                            g.input(GGML_TYPE_F32, {d, 2 * d}, kv),
                            g.input(GGML_TYPE_F32, {dk, 2 * centre + 1}, rel),
                            g.input(GGML_TYPE_F32, {d, d}, eye),
                            nullptr};
    ggml_tensor * rows = g.input(GGML_TYPE_I32, {2 * c - 1}, as_floats(granite_conformer::relative_rows(c, centre)));
    ggml_tensor * y =
        granite_conformer::shaw_block_attn(g.ctx(), x, nullptr, nullptr, g.input(GGML_TYPE_F32, {c, c, 1}, mask), w,
                                           heads, dk, 1e-5f, granite_conformer::pack_blocks(1, c), c, rows);
    ASSERT_NE(y, nullptr);
    ASSERT_TRUE(g.compute({y}));
    const std::vector<float> got = g.read(y);
    // The normalised first frame, for every query.
    double mean = 0.0, var = 0.0;
    for (int64_t i = 0; i < d; ++i) mean += x.v[static_cast<size_t>(i)] / d;
    for (int64_t i = 0; i < d; ++i) var += std::pow(x.v[static_cast<size_t>(i)] - mean, 2) / d;
    // The expected value does not depend on q: all three queries must return frame 0.
    for (int64_t q = 0; q < c; ++q)
        for (int64_t i = 0; i < d; ++i)
            EXPECT_NEAR(got[static_cast<size_t>(q * d + i)],
                        (x.v[static_cast<size_t>(i)] - mean) / std::sqrt(var + 1e-5), 1e-4);
}

TEST_F(ShawAttentionTest, ARelativeShiftLinesEveryRowUpWithItsDistances) {
    // Row i of t holds the entries 100 i + r; after the shift row i starts with entry c − 1 − i.
    const int64_t c = 4, n = 2 * c - 1;
    GraphRun g;
    std::vector<float> v;
    for (int64_t i = 0; i < c; ++i)
        for (int64_t r = 0; r < n; ++r) v.push_back(static_cast<float>(100 * i + r));
    ggml_tensor * t = g.input(GGML_TYPE_F32, {n, c, 1, 1}, v);
    ggml_tensor * s = granite_conformer::rel_shift(g.ctx(), t);
    ASSERT_EQ(s->ne[0], n);
    ASSERT_EQ(s->ne[1], c);
    ASSERT_TRUE(g.compute({s}));
    const std::vector<float> got = g.read(s);
    // Only the first c columns are checked. For row 1 they are 102 to 105, for row 3 they are 300
    // to 303.
    for (int64_t i = 0; i < c; ++i)
        for (int64_t j = 0; j < c; ++j)
            EXPECT_EQ(got[static_cast<size_t>(i * n + j)], static_cast<float>(100 * i + (c - 1 - i + j)))
                << "row " << i << " column " << j;
}

TEST(ShawAttentionRows, TablesAroundTheCentreRow) {
    EXPECT_EQ(granite_conformer::relative_rows(3, 10), (std::vector<int32_t>{12, 11, 10, 9, 8}));
    EXPECT_EQ(granite_conformer::relative_rows(1, 4), (std::vector<int32_t>{4}));
    // Entry (i, j) is centre + i − j, so query 2 and key 0 give 12. Distance rows reach the same
    // number: column r holds centre + c − 1 − r, and the shift picks r = c − 1 − i + j.
    EXPECT_EQ(granite_conformer::pair_rows(3, 10), (std::vector<int32_t>{10, 9, 8, 11, 10, 9, 12, 11, 10}));
    // The block count sits in the upper 32 bits and the block size in the lower 32.
    EXPECT_EQ(granite_conformer::pack_blocks(3, 4), (uint64_t{3} << 32) | 4u);
}

// Three frames in a block of four need one frame of padding, and none is passed. The row table is
// given no values, since the graph is never computed.
TEST_F(ShawAttentionTest, PaddingWithoutAZeroPadIsRefused) {
    GraphRun g;
    const int64_t d = 4, c = 4;
    const ShawAttnWeights w{rand(g, {d}),    nullptr,         rand(g, {d, d}), rand(g, {d, 2 * d}),
                            rand(g, {2, 9}), rand(g, {d, d}), nullptr};
    // The capture has to exist before the call whose message it is to hold.
    LogCapture log;
    ggml_tensor * y =
        granite_conformer::shaw_block_attn(g.ctx(), rand(g, {d, 3, 1}), nullptr, nullptr, rand(g, {c, c, 1}), w, 2, 2,
                                           1e-5f, granite_conformer::pack_blocks(1, c), 3, g.input(GGML_TYPE_I32, {7}));
    EXPECT_EQ(y, nullptr);
    EXPECT_TRUE(log.contains("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
}

}  // namespace
}  // namespace sornak::test
