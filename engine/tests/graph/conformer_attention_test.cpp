// Relative-position self-attention against explicit relative-distance indexing: whole, limited
// context (a band), chunk-masked, padded, windowed (banded full attention), rectangular, flash.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "graph/conformer.h"
#include "graph/conformer_fixture.h"

namespace sornak::test {
namespace {

// Builds one attention setup in several forms, compares the values with a numpy reference, and
// then inspects graph structure, tensor types and refused geometries. The mask builders make test
// data, AttnCase picks a geometry, and check() turns it into options, a position table and a
// reference script. Row r of a table stands for the distance dist0 - r, query minus key, so the
// row count, dist0 and the mask have to change together. The later tests call rel_pos_mhsa
// directly, and some of them only build the graph and look at its nodes.
constexpr float kInf = INFINITY;

// The encoders' attention masks, rebuilt here as test data.
// (T, T): query i of chunk k = i / c sees keys [max(k - n_l, 0) c, (k + 1) c).
std::vector<float> chunk_mask(int64_t t, int64_t c, int64_t n_l) {
    std::vector<float> m(static_cast<size_t>(t * t), -kInf);
    for (int64_t i = 0; i < t; ++i) {
        const int64_t k = i / c;
        // The lower bound stops early chunks from reaching before frame 0, and the upper bound
        // stops a short last chunk from writing into the next row. With t = 11, c = 3, n_l = 1,
        // query 7 is in chunk 2 and opens keys 3 to 8, while query 10 opens keys 6 to 10.
        for (int64_t j = std::max<int64_t>(k - n_l, 0) * c; j < std::min(t, (k + 1) * c); ++j) m[i * t + j] = 0.0f;
    }
    return m;
}

// (T, 1, 1, B): 0 for the first lengths[b] keys, -1e30 after.
std::vector<float> pad_mask(int64_t t, const std::vector<int64_t> & lengths) {
    // One row of keys per sequence, with size 1 for heads and queries so that it broadcasts over
    // both. The blocking value is finite, unlike the -kInf of the other builders.
    std::vector<float> m;
    for (int64_t len : lengths)
        for (int64_t j = 0; j < t; ++j) m.push_back(j < len ? 0.0f : -1e30f);
    return m;
}

// (w, u, 1, B × n): windows of w = left + right + u keys starting at c u - left; query t sees
// [t - left, t + right]; padded queries see slot 0 only.
std::vector<float> local_window_mask(int64_t t, int64_t u, int64_t left, int64_t right, int64_t b) {
    // n rounds up so that a partial last chunk still gets a window: t = 37, u = 8, left = 8, right
    // = 4 gives w = 20 and n = 5.
    const int64_t w = left + right + u, n = (t + u - 1) / u;
    std::vector<float> m(static_cast<size_t>(w * u * n * b), -kInf);
    for (int64_t bb = 0; bb < b; ++bb)
        for (int64_t c = 0; c < n; ++c)
            for (int64_t j = 0; j < u; ++j) {
                float * row = &m[static_cast<size_t>(((bb * n + c) * u + j) * w)];
                // Rounding up leaves queries past the end, such as 37 to 39 when t = 37 and u = 8.
                // A row of nothing but -inf would make softmax return NaN, so one slot stays open.
                if (c * u + j >= t) {
                    row[0] = 0.0f;
                    continue;
                }
                // Query j sits at slot left + j of its window, so its band covers slots j to j +
                // left + right. With u = 8, left = 8, right = 4, query 2 of chunk 1 is frame 10,
                // and slots 2 to 14 are frames 2 to 14.
                for (int64_t s = j; s <= j + left + right && s < w; ++s) {
                    const int64_t f = c * u - left + s;
                    // Windows overhang the sequence at both ends, and slots without a real frame
                    // stay blocked.
                    if (f >= 0 && f < t) row[s] = 0.0f;
                }
            }
    return m;
}

// (w, c, 1, B × n) with w = c (n_l + 1): chunk k sees the keys of chunks k - n_l … k.
std::vector<float> chunked_window_mask(int64_t t, int64_t c, int64_t n_l, int64_t b) {
    // The window holds n_l earlier chunks followed by the chunk itself: c = 6 and n_l = 2 give w =
    // 18, and t = 29 gives n = 5.
    const int64_t w = c * (n_l + 1), n = (t + c - 1) / c;
    std::vector<float> m(static_cast<size_t>(w * c * n * b), -kInf);
    for (int64_t bb = 0; bb < b; ++bb)
        for (int64_t k = 0; k < n; ++k)
            for (int64_t j = 0; j < c; ++j) {
                float * row = &m[static_cast<size_t>(((bb * n + k) * c + j) * w)];
                if (k * c + j >= t) {
                    row[0] = 0.0f;
                    continue;
                }
                // No slot depends on j here, so the real queries of a chunk share one set of open
                // keys. With c = 6 and n_l = 2, chunk 0 opens slots 12 to 17, which are frames 0
                // to 5.
                for (int64_t s = 0; s < w; ++s) {
                    const int64_t f = (k - n_l) * c + s;
                    if (f >= 0 && f < t) row[s] = 0.0f;
                }
            }
    return m;
}

// One geometry for check(). Windowing takes precedence over a chunk mask, and a chunk mask over
// limited context. The context limits count only when both are non-negative.
struct AttnCase {
    const char * what;
    int64_t t = 9, b = 2;
    int acl = -1, acr = -1;         // limited context
    int64_t chunk = 0, n_left = 0;  // full (T, T) chunk mask when chunk > 0
    bool pad = false;
    int kv_cast = 1;
    // Windowed: u > 0. local: left/right band; else chunked windows (u = chunk, n_left chunks).
    int64_t u = 0, win_left = 0, win_right = 0;
    // When false, win_left counts chunks instead of frames and win_right is not read.
    bool local = true;
};

class RelPosAttentionTest : public GraphTest {
  protected:
    // Computes the plain and flash forms of one setup and compares both with the reference.
    void check(const AttnCase & s) {
        GraphRun g;
        BlockFixture f(rnd_, g, BlockShape{});
        const int64_t d = 16, t = s.t, b = s.b;
        auto x = rand(g, {d, t, b}, 1.0f);
        ConformerAttnOptions opt;
        opt.d_model = static_cast<int32_t>(d);
        opt.n_heads = 4;
        opt.kv_cast = s.kv_cast;
        opt.att_context_left = s.acl;
        opt.att_context_right = s.acr;
        // A whole sequence has distances t - 1 down to -(t - 1). For t = 9 that is 17 rows, with
        // distance 0 in row 8.
        int64_t rows = 2 * t - 1, dist0 = t - 1;
        Tensor mask{}, padm{};
        if (s.u > 0) {
            const int64_t n = (t + s.u - 1) / s.u;
            int64_t w, wl;
            std::vector<float> m;
            if (s.local) {
                w = s.win_left + s.win_right + s.u;
                wl = s.win_left;
                m = local_window_mask(t, s.u, s.win_left, s.win_right, b);
            } else {
                w = s.u * (s.win_left + 1);
                wl = s.u * s.win_left;
                m = chunked_window_mask(t, s.u, s.win_left, b);
            }
            mask = with(g, {w, s.u, 1, b * n}, m);
            opt.window_chunk = static_cast<int32_t>(s.u);
            opt.window_left = static_cast<int32_t>(wl);
            opt.window_length = static_cast<int32_t>(w);
            opt.attn_mask = mask;
            // The largest distance is from the last query of a chunk to slot 0 of its window, and
            // the smallest from the first query to the last slot. With u = 8, w = 20, wl = 8 the
            // 27 rows run from 15 down to -11.
            rows = w + s.u - 1;
            dist0 = s.u - 1 + wl;
        } else if (s.chunk > 0) {
            mask = with(g, {t, t, 1, 1}, chunk_mask(t, s.chunk, s.n_left));
            // This form hides keys through the mask alone, so rows and dist0 keep their
            // whole-sequence values.
            opt.full_chunk_mask = 1;
            opt.attn_mask = mask;
        } else if (s.acl >= 0 && s.acr >= 0) {
            // The reference receives no band mask in this branch. It learns the limit only from
            // the table length and dist0: acl = 2 and acr = 3 give 6 rows, for distances 2 down to
            // -3.
            rows = s.acl + s.acr + 1;
            dist0 = s.acl;
        }
        if (s.pad) {
            // Two lengths are hard-coded, so a padded case needs b = 2, and t above 3 to leave the
            // shorter sequence a key.
            padm = with(g, {t, 1, 1, b}, pad_mask(t, {t, t - 3}));
            opt.attn_pad_mask = padm;
        }
        auto table = rand(g, {d, rows}, 1.0f);
        ggml_tensor * plain = conformer::rel_pos_mhsa(g.ctx(), x, table, f.w, opt, nullptr, nullptr, nullptr);
        // The option changes accumulate, so the order of the three builds matters: the last one
        // has both use_flash and cpu_primary set.
        opt.use_flash = true;
        ggml_tensor * flash = conformer::rel_pos_mhsa(g.ctx(), x, table, f.w, opt, nullptr, nullptr, nullptr);
        opt.conv_paths.cpu_primary = true;
        ggml_tensor * cpu = conformer::rel_pos_mhsa(g.ctx(), x, table, f.w, opt, nullptr, nullptr, nullptr);
        // The builder returns null for a geometry it refuses, so this has to come before the
        // tensors are used. A failed ASSERT leaves only check(), and the caller's loop goes on to
        // the next case.
        ASSERT_NE(plain, nullptr) << s.what;
        ASSERT_NE(flash, nullptr) << s.what;
        ASSERT_NE(cpu, nullptr) << s.what;
        // Windowed attention works on whole chunks, 40 queries for t = 37 and u = 8, but the
        // result must have just the t real frames.
        ASSERT_EQ(plain->ne[1], t) << s.what;
        ASSERT_TRUE(g.compute({plain, flash, cpu})) << s.what;

        // The reference mask starts as zeros of shape (batch, query, key), and each mask in use is
        // added to it, so chunk and pad masks combine as they do in the options.
        std::string script = std::string(kWeightsScript) + "x = inputs['x']\nmask = np.zeros((x.shape[0], " +
                             std::to_string(t) + ", " + std::to_string(t) + "))\n";
        std::map<std::string, Array> in{{"x", arr(x)}, {"pe", arr(table)}};
        if (s.u > 0) {
            script += "mask = mask + ref.window_mask_to_full(inputs['mask'], " + std::to_string(t) + ", " +
                      std::to_string(s.u) + ", " + std::to_string(opt.window_left) + ")\n";
            in["mask"] = arr(mask);
        } else if (s.chunk > 0) {
            // numpy sees the ggml axes in reverse, so {t, t, 1, 1} arrives as (1, 1, t, t). The
            // trailing None adds a batch axis to broadcast over.
            script += "mask = mask + inputs['mask'][0, 0][None]\n";
            in["mask"] = arr(mask);
        }
        if (s.pad) {
            // From (b, 1, 1, t) this makes (b, 1, t), which applies the same blocked keys to every
            // query of a sequence.
            script += "mask = mask + inputs['pad'][:, 0, 0, None, :]\n";
            in["pad"] = arr(padm);
        }
        script += "outputs['y'] = ref.rel_pos_attention(x, x, p, 4, inputs['pe'], " + std::to_string(dist0) + ", mask)";
        const auto ref = run_numpy(script, f.with(in), kConformerRef);
        expect_close(g.read(plain), ref.at("y").data, 2e-4f, 2e-4f, std::string(s.what) + " (plain)");
        // Flash gets a wider tolerance because it carries the position scores in an F16 mask. With
        // a CPU primary the result must meet the plain tolerance, although use_flash is still set.
        expect_close(g.read(flash), ref.at("y").data, 1e-2f, 1e-2f, std::string(s.what) + " (flash)");
        expect_close(g.read(cpu), ref.at("y").data, 2e-4f, 2e-4f, std::string(s.what) + " (flash on a CPU primary)");
    }
};

TEST_F(RelPosAttentionTest, MatchesExplicitRelativeIndexing) {
    // Fields left out keep their defaults, so most cases run with t = 9 or b = 2. With t = 8 and
    // acl = 15, table rows 0 to 7 stand for distances 15 to 8, which no query and key pair has.
    const AttnCase cases[] = {
        {.what = "whole sequence"},
        {.what = "whole sequence, one frame", .t = 1, .b = 1},
        {.what = "whole sequence, two frames: shifted scores that ggml calls contiguous", .t = 2, .b = 1},
        {.what = "whole sequence, F32 keys in flash", .kv_cast = 0},
        {.what = "kv_cast 43 with F32 linear_k keeps F32 keys", .kv_cast = 43},
        {.what = "limited context as a band", .t = 12, .acl = 2, .acr = 3},
        {.what = "left context beyond the sequence trims leading columns", .t = 8, .acl = 15, .acr = 1},
        {.what = "both contexts beyond the sequence", .t = 5, .b = 1, .acl = 9, .acr = 7},
        {.what = "limited context with a pad mask", .t = 10, .acl = 3, .acr = 0, .pad = true},
        {.what = "full chunk mask", .t = 11, .chunk = 3, .n_left = 1},
        {.what = "chunk mask and pad mask", .t = 11, .chunk = 4, .n_left = 2, .pad = true},
        {.what = "pad mask alone", .t = 9, .pad = true},
        {.what = "windowed local band", .t = 37, .u = 8, .win_left = 8, .win_right = 4},
        {.what = "windowed, one sequence, ragged end", .t = 30, .b = 1, .u = 8, .win_left = 10, .win_right = 2},
        {.what = "windowed chunks", .t = 29, .u = 6, .win_left = 2, .local = false},
        {.what = "windowed chunks, F32 keys", .t = 29, .kv_cast = 0, .u = 6, .win_left = 1, .local = false},
        {.what = "windowed chunks, one sequence, F32 keys",
         .t = 23,
         .b = 1,
         .kv_cast = 0,
         .u = 5,
         .win_left = 2,
         .local = false},
    };
    for (const auto & s : cases) check(s);
}

// Distances reach 299 but the table stops at 256. Query 0 must lose keys 257 to 299 and query 299
// keys 0 to 42, while queries 43 to 256 still see all 300.
TEST_F(RelPosAttentionTest, LongSequenceWithContext256BlocksExactlyTheFarKeys) {
    // 300 frames, context [256, 256], a table of 513 rows.
    check({.what = "300 frames, context 256", .t = 300, .b = 1, .acl = 256, .acr = 256});
}

// The first node of the op among t's sources, depth first.
const ggml_tensor * find_op(const ggml_tensor * t, ggml_op op) {
    // Unused source slots are null, and so is a refused graph, so both end the search here and the
    // caller's ASSERT reports a missing node.
    if (!t) return nullptr;
    if (t->op == op) return t;
    for (const ggml_tensor * src : t->src)
        if (const ggml_tensor * found = find_op(src, op)) return found;
    return nullptr;
}

// A baseline without masks, context limits or windows. The width of 16 must match the inputs the
// tests create, and it gives 4 values per head.
ConformerAttnOptions square_options() {
    ConformerAttnOptions opt;
    opt.d_model = 16;
    opt.n_heads = 4;
    return opt;
}

TEST_F(RelPosAttentionTest, RectangularQueriesAreTheLastPositions) {
    // A separate query input (T_q = 1 uses a row stride of T_kv), and precomputed keys/values.
    for (int64_t t_q : {1, 3}) {
        GraphRun g;
        BlockFixture f(rnd_, g, BlockShape{});
        // The queries line up with the last t_q keys, so distances run from t_kv - 1 down to -(t_q
        // - 1). With t_q = 3 and t_kv = 7 that is 9 rows, for 6 down to -2.
        const int64_t d = 16, t_kv = 7, b = 2, rows = t_q + t_kv - 1;
        auto kv = rand(g, {d, t_kv, b}, 1.0f);
        auto q = rand(g, {d, t_q, b}, 1.0f);
        auto table = rand(g, {d, rows}, 1.0f);
        ConformerAttnOptions opt = square_options();
        ggml_tensor * separate = conformer::rel_pos_mhsa(g.ctx(), kv, table, f.w, opt, q, nullptr, nullptr);
        opt.use_flash = true;  // not taken for rectangular attention
        // Keys and values are projected with the fixture's own weights but not split into heads,
        // so both calls must agree with the same reference.
        ggml_tensor * keys = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), f.w.linear_k_w, kv), f.w.linear_k_b);
        ggml_tensor * values = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), f.w.linear_v_w, kv), f.w.linear_v_b);
        // The queries take the place of x here, so the key length of 7 can come only from the keys
        // tensor.
        ggml_tensor * given = conformer::rel_pos_mhsa(g.ctx(), q, table, f.w, opt, nullptr, keys, values);
        ASSERT_NE(separate, nullptr);
        ASSERT_NE(given, nullptr);
        ASSERT_TRUE(g.compute({separate, given}));
        const auto ref = run_numpy(std::string(kWeightsScript) +
                                       "outputs['y'] = ref.rel_pos_attention(inputs['q'], "
                                       "inputs['kv'], p, 4, inputs['pe'], " +
                                       std::to_string(t_kv - 1) + ")",
                                   f.with({{"q", arr(q)}, {"kv", arr(kv)}, {"pe", arr(table)}}), kConformerRef);
        const std::string what = "T_q=" + std::to_string(t_q);
        expect_close(g.read(separate), ref.at("y").data, 2e-4f, 2e-4f, what + " separate query input");
        expect_close(g.read(given), ref.at("y").data, 2e-4f, 2e-4f, what + " precomputed keys and values");
    }
}

TEST_F(RelPosAttentionTest, PrecomputedPositionProjectionEqualsTheTable) {
    GraphRun g;
    BlockFixture f(rnd_, g, BlockShape{});
    const int64_t d = 16, t = 10, b = 2, dk = 4, h = 4;
    auto x = rand(g, {d, t, b}, 1.0f);
    auto table = rand(g, {d, 2 * t - 1}, 1.0f);
    ggml_context * ctx = g.ctx();
    ggml_tensor * proj = ggml_mul_mat(ctx, f.w.linear_pos_w, table);
    // Splits the projection into heads and moves the head axis outward, from (4, 4, 19) to (4, 19,
    // 4). The permuted view is not contiguous, hence the copy.
    proj = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, proj, dk, h, 2 * t - 1), 0, 2, 1, 3));
    ConformerAttnOptions opt = square_options();
    std::vector<ggml_tensor *> outs;
    for (bool flash : {false, true}) {
        opt.use_flash = flash;
        // Cleared in each round, or the flash round would build its table form with the projection
        // left over from the plain round.
        opt.pos_proj = nullptr;
        outs.push_back(conformer::rel_pos_mhsa(ctx, x, table, f.w, opt, nullptr, nullptr, nullptr));
        opt.pos_proj = proj;
        // The table is null, so positions can come only from the projection. The results end up in
        // pairs, table form first, for the plain and then the flash path.
        outs.push_back(conformer::rel_pos_mhsa(ctx, x, nullptr, f.w, opt, nullptr, nullptr, nullptr));
    }
    ASSERT_TRUE(g.compute(outs));
    expect_close(g.read(outs[1]), g.read(outs[0]), 1e-5f, 1e-5f, "plain");
    expect_close(g.read(outs[3]), g.read(outs[2]), 1e-3f, 1e-3f, "flash");
}

TEST_F(RelPosAttentionTest, FlashCarriesPositionsAsScaledF16Mask) {
    for (bool masked : {false, true}) {
        GraphRun g;
        BlockFixture f(rnd_, g, BlockShape{});
        const int64_t t = 6, b = 2;
        auto x = rand(g, {16, t, b}, 1.0f);
        auto table = rand(g, {16, 2 * t - 1}, 1.0f);
        // Both lengths are t, so the mask hides nothing. Its presence alone is what changes how
        // the graph is built.
        auto padm = with(g, {t, 1, 1, b}, pad_mask(t, {t, t}));
        ConformerAttnOptions opt = square_options();
        opt.use_flash = true;
        opt.kv_cast = 1;
        opt.attn_pad_mask = masked ? padm.t : nullptr;
        ggml_tensor * y = conformer::rel_pos_mhsa(g.ctx(), x, table, f.w, opt, nullptr, nullptr, nullptr);
        // Nothing is computed in this test, so the nodes have to be added to the graph here for
        // the loop below to count them.
        ggml_build_forward_expand(g.graph(), y);
        const ggml_tensor * fa = find_op(y, GGML_OP_FLASH_ATTN_EXT);
        ASSERT_NE(fa, nullptr);
        // ggml keeps query, key, value and mask of a flash node in sources 0 to 3.
        const ggml_tensor * mask = fa->src[3];
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->type, GGML_TYPE_F16);
        EXPECT_EQ(mask->ne[0], t);
        EXPECT_EQ(mask->ne[1], t);
        EXPECT_EQ(mask->ne[2], 4);
        EXPECT_EQ(mask->ne[3], b);
        // Unmasked: built head by head, so the position scores of all heads never exist in F32.
        int all_heads_scores = 0;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
            const ggml_tensor * n = ggml_graph_node(g.graph(), i);
            // Matches a product that scores all 11 distances for all 4 heads at once. With t = 6,
            // the length 11 cannot be confused with the 6 keys.
            all_heads_scores += n->op == GGML_OP_MUL_MAT && n->ne[0] == 2 * t - 1 && n->ne[2] == 4;
        }
        // Checked in both directions: the masked graph must contain such a product and the
        // unmasked one must not.
        EXPECT_EQ(all_heads_scores > 0, masked);
    }
}

TEST_F(RelPosAttentionTest, KvCastChoosesTheFlashKeyType) {
    struct Case {
        int kv_cast;
        ggml_type linear_k;
        ggml_type expected;
    };
    // 0 gives F32 and 1 gives F16 even when linear_k has the other type, while 43 follows the type
    // of linear_k.
    const Case cases[] = {{0, GGML_TYPE_F16, GGML_TYPE_F32},
                          {1, GGML_TYPE_F32, GGML_TYPE_F16},
                          {43, GGML_TYPE_F32, GGML_TYPE_F32},
                          {43, GGML_TYPE_F16, GGML_TYPE_F16}};
    for (const auto & c : cases) {
        GraphRun g;
        BlockShape shape;
        shape.matrix_type = c.linear_k;
        BlockFixture f(rnd_, g, shape);
        auto x = rand(g, {16, 5, 1});
        auto table = rand(g, {16, 9});
        ConformerAttnOptions opt = square_options();
        opt.use_flash = true;
        opt.kv_cast = c.kv_cast;
        ggml_tensor * y = conformer::rel_pos_mhsa(g.ctx(), x, table, f.w, opt, nullptr, nullptr, nullptr);
        const ggml_tensor * fa = find_op(y, GGML_OP_FLASH_ATTN_EXT);
        ASSERT_NE(fa, nullptr);
        EXPECT_EQ(fa->src[1]->type, c.expected) << "kv_cast " << c.kv_cast << " " << ggml_type_name(c.linear_k);
        // The values must have the same type as the keys, so the one expected type covers both.
        EXPECT_EQ(fa->src[2]->type, c.expected) << "kv_cast " << c.kv_cast << " " << ggml_type_name(c.linear_k);
    }
}

// Capturing starts on construction and ends in take(). GoogleTest allows one stderr capture at a
// time, so take() has to run before another object is created.
struct CapturedStderr {
    CapturedStderr() { ::testing::internal::CaptureStderr(); }
    std::string take() { return ::testing::internal::GetCapturedStderr(); }
};

// The messages are compared in full, so rewording one or changing the numbers it prints breaks
// this test.
TEST_F(RelPosAttentionTest, GeometryErrorsReturnNullWithTheirMessage) {
    GraphRun g;
    BlockFixture f(rnd_, g, BlockShape{});
    const int64_t d = 16;
    {
        auto kv = rand(g, {d, 7, 1});
        auto q = rand(g, {d, 2, 1});
        // 13 rows would suit a square run over 7 frames, but 2 queries against 7 keys need 8.
        auto table = rand(g, {d, 13});
        CapturedStderr err;
        EXPECT_EQ(conformer::rel_pos_mhsa(g.ctx(), kv, table, f.w, square_options(), q, nullptr, nullptr), nullptr);
        EXPECT_EQ(err.take(), "conformer rel_pos_mhsa: rectangular pos_emb length 13 != T_q + T_kv - 1 = 8\n");
    }
    {
        // Windows of 20 keys for chunks of 8 need 27 table rows; 26 are given.
        auto x = rand(g, {d, 37, 2});
        auto table = rand(g, {d, 26});
        // The mask has the right shape, 5 chunks times 2 sequences in the last dimension, which
        // leaves the table as the only mismatch.
        auto mask = rand(g, {20, 8, 1, 10});
        ConformerAttnOptions opt = square_options();
        opt.window_chunk = 8;
        opt.window_left = 8;
        opt.window_length = 20;
        opt.attn_mask = mask;
        CapturedStderr err;
        EXPECT_EQ(conformer::rel_pos_mhsa(g.ctx(), x, table, f.w, opt, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(err.take(),
                  "conformer rel_pos_mhsa: invalid windowed attention geometry (T=37 B=2 C=8 W=20 N=5 pos=26)\n");
    }
    {
        // A window reaching further right than its left padding leaves the last chunk without one.
        auto x = rand(g, {d, 8, 1});
        auto table = rand(g, {d, 9});
        auto mask = rand(g, {6, 4, 1, 2});
        ConformerAttnOptions opt = square_options();
        // Table and mask both fit this geometry, 6 + 4 - 1 = 9 rows and 2 chunks, so the failure
        // comes later. Without padding, 8 frames hold (8 - 6) / 4 + 1 = 1 window, and two are
        // needed.
        opt.window_chunk = 4;
        opt.window_left = 0;
        opt.window_length = 6;
        opt.attn_mask = mask;
        CapturedStderr err;
        EXPECT_EQ(conformer::rel_pos_mhsa(g.ctx(), x, table, f.w, opt, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(err.take(), "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
    }
}

}  // namespace
}  // namespace sornak::test
