// The causal language model's block against the numpy reference of its formula (prefill, steps
// after a prefill, chunks, the batched forms; flash and plain attention; F32 and F16 caches;
// grouped-query heads; per-head norms), and the cache operations, masks and chunk switch.
#include "graph/causal_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graph/graph_fixture.h"
#include "support/log_capture.h"
#include "support/tiny_lm.h"

namespace sornak::test {
namespace {

// Path of the Python reference handed to run_numpy, whose scripts call it as ref. The macro has to
// expand to a string literal, since it is joined to the file name by literal concatenation.
const std::string kLmRef = SORNAK_TEST_PYTHON_DIR "/causal_lm_ref.py";

// Ties a KvCache to a scope, so that it is released even when an ASSERT leaves the test early. The
// constructor uses EXPECT because gtest's fatal assertions cannot be used in constructors, so a
// failed init is recorded but does not stop the test.
struct Cache {
    KvCache c;
    Cache(int32_t n_ctx, const LmHparams & hp, int32_t n_layer, int32_t type, int32_t n_seq = 1) {
        EXPECT_TRUE(
            causal_lm::kv_init_batched(&c, cpu_backend(), n_ctx, hp.n_kv_head, hp.head_dim, n_layer, n_seq, type));
    }
    ~Cache() { causal_lm::kv_free(&c); }
    // Rows [first, first + n) of (layer 0, seq) as floats, G per row.
    std::vector<float> rows(ggml_tensor * t, int32_t seq, int32_t first, int32_t n, int64_t g) const {
        // A layer stores its sequences one after another, n_ctx rows apiece, so the read starts at
        // row seq * n_ctx + first. With n_ctx = 16, sequence 1 begins at row 16. Sizes are in
        // bytes of the tensor's own type, and F16 data is widened to float afterwards.
        const size_t es = ggml_element_size(t), row = es * static_cast<size_t>(g);
        std::vector<uint8_t> raw(row * static_cast<size_t>(n));
        ggml_backend_tensor_get(t, raw.data(), (static_cast<size_t>(seq) * c.n_ctx + first) * row, raw.size());
        std::vector<float> out(static_cast<size_t>(g) * n);
        if (t->type == GGML_TYPE_F32)
            std::memcpy(out.data(), raw.data(), raw.size());
        else
            ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), static_cast<int64_t>(out.size()));
        return out;
    }
};

// Additive F16 mask values: row r opens columns 0 … open[r].
std::vector<float> open_rows(int64_t width, const std::vector<int> & open) {
    std::vector<float> m;
    // open_rows(3, {0, 1, 2}) is the usual causal triangle. A single entry such as {6} with width
    // 16 gives the one-row mask of a step: columns 0 to 6 at zero, the other nine at -inf.
    for (int last : open)
        for (int64_t c = 0; c < width; ++c) m.push_back(c <= last ? 0.0f : -INFINITY);
    return m;
}

// Returns floats even for positions and cache rows, because the graph inputs take float values
// whatever the tensor type. iota(3, 6) is 3 to 8.
std::vector<float> iota(int from, int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(from + i));
    return v;
}

// One form of the block to test. kv_type uses ggml's numbers, 0 for F32 and 1 for F16. The name in
// what becomes part of the gtest name, so it has to be unique and made of letters, digits and
// underscores.
struct BlockCase {
    const char * what;
    bool flash;
    int32_t kv_type;
    bool qk_norm;
    bool ffn_scale;
    ggml_type weights;
};

class CausalLmBlockTest : public GraphTest, public ::testing::WithParamInterface<BlockCase> {
  protected:
    LmShape shape() const {
        LmShape s;
        s.qk_norm = GetParam().qk_norm;
        s.ffn_scale = GetParam().ffn_scale;
        s.weight_type = GetParam().weights;
        return s;
    }
    // Half precision in the cache or in the weights costs accuracy, so those cases get 2e-2 in
    // place of 2e-4. The same number is used as both tolerance arguments of expect_close.
    float tol() const { return GetParam().kv_type == 1 || GetParam().weights == GGML_TYPE_F16 ? 2e-2f : 2e-4f; }

    // numpy: the block over all tokens of x (numpy (T, hidden)) at positions 0 … T − 1.
    std::map<std::string, Array> reference(const LmWeights & w, const std::vector<float> & x, int64_t t) {
        // The shape is in numpy order, tokens first, while the ggml inputs of the same data are
        // {hidden, tokens}. The memory layout is identical, so the values need no transposing.
        std::map<std::string, Array> in{{"x", {{t, w.shape.hidden}, x}}};
        for (const auto & [name, v] : w.values) {
            // Weights are named by layer, and the reference computes a single block, so names
            // outside layer 0 are skipped and the "0." prefix is cut off to give the names the
            // script looks up.
            if (name.rfind("0.", 0) != 0) continue;
            in[name.substr(2)] = arr(w.tensors.at(name), v);
        }
        // The script takes every input except x as a weight and runs the tokens at positions 0 to
        // T - 1 in one pass. The head counts come from the weights' own hyperparameters, so both
        // sides split the heads alike.
        const std::string script =
            "w = {k: v for k, v in inputs.items() if k != 'x'}\n"
            "hp = dict(n_head=" +
            std::to_string(w.hp.n_head) + ", n_kv_head=" + std::to_string(w.hp.n_kv_head) +
            ", head_dim=" + std::to_string(w.hp.head_dim) +
            ", rms_eps=1e-6, rope_theta=10000.0)\n"
            "out, k, v = ref.block(inputs['x'], w, hp, np.arange(inputs['x'].shape[0]))\n"
            "outputs['out'] = out\noutputs['k'] = k\noutputs['v'] = v\n";
        return run_numpy(script, in, kLmRef);
    }
};

// Prefill of T tokens, then single steps and a chunk after shorter prefills: every output column
// equals the reference's full pass at that position, and the cache holds its keys and values.
TEST_P(CausalLmBlockTest, PrefillStepsAndChunksMatchOneFullPass) {
    const BlockCase & c = GetParam();
    const LmWeights w(shape(), cpu_backend());
    const LmBlockWeights & b = w.blocks[0];
    const int64_t h = w.shape.hidden, g = int64_t{w.hp.n_kv_head} * w.hp.head_dim;
    // Nine tokens in a cache of 16 rows leave unused rows at the end. The steps and the chunk have
    // masks over all 16, so a form that ignored its mask would also attend to these.
    const int total = 9, n_ctx = 16;
    const std::vector<float> x = rnd_.values(static_cast<size_t>(h * total), 1.0f);
    const auto ref = reference(w, x, total);
    const std::vector<float> & want = ref.at("out").data;
    // Cuts n tokens starting at token from out of a flat array with h values per token. It serves
    // both the inputs and the expected outputs.
    const auto col = [&](const std::vector<float> & v, int from, int n) {
        return std::vector<float>(v.begin() + from * h, v.begin() + (from + n) * h);
    };

    // Prefill of 6 tokens, the last-row flag, then steps at positions 6, 7, 8.
    const int t0 = 6;
    Cache cache(n_ctx, w.hp, 1, c.kv_type);
    {
        GraphRun run;
        auto xin = run.input(GGML_TYPE_F32, {h, t0}, col(x, 0, t0));
        auto mask = run.input(GGML_TYPE_F16, {t0, t0}, open_rows(t0, {0, 1, 2, 3, 4, 5}));
        auto pos = run.input(GGML_TYPE_I32, {t0}, iota(0, t0));
        // Both prefills go into one graph and write the same cache rows from the same input, so
        // either order leaves the same contents. The prefill mask is t0 by t0, because the tokens
        // attend to one another and nothing older is cached.
        ggml_tensor * full = causal_lm::block_prefill(run.ctx(), run.graph(), xin, b, w.hp, cache.c, 0, t0, mask, pos,
                                                      c.flash ? kPrefillFlash : 0, 0, 1);
        ggml_tensor * last = causal_lm::block_prefill(run.ctx(), run.graph(), xin, b, w.hp, cache.c, 0, t0, mask, pos,
                                                      (c.flash ? kPrefillFlash : 0) | kPrefillLastRow, 0, 1);
        ASSERT_TRUE(run.compute({full, last}));
        // With the last-row flag the result has a single column, which has to equal column 5 of
        // the full prefill.
        ASSERT_EQ(last->ne[1], 1);
        expect_close(run.read(full), col(want, 0, t0), tol(), tol(), "prefill");
        expect_close(run.read(last), col(want, t0 - 1, 1), tol(), tol(), "prefill last row");
    }
    // The reference returns keys and values for all nine tokens. The first six rows are compared,
    // since the cache has received no others yet.
    const int64_t kv_rows = int64_t{t0} * g;
    expect_close(cache.rows(cache.c.k, 0, 0, t0, g),
                 std::vector<float>(ref.at("k").data.begin(), ref.at("k").data.begin() + kv_rows), tol(), tol(),
                 "cached keys");
    expect_close(cache.rows(cache.c.v, 0, 0, t0, g),
                 std::vector<float>(ref.at("v").data.begin(), ref.at("v").data.begin() + kv_rows), tol(), tol(),
                 "cached values");
    // The steps have to run in ascending order: the one at position 7 attends to the key and value
    // that the one at position 6 has just stored.
    for (int p = t0; p < total; ++p) {
        GraphRun run;
        auto xin = run.input(GGML_TYPE_F32, {h, 1}, col(x, p, 1));
        // A step's mask spans the whole cache, with columns 0 to p open. Column p is the token's
        // own row, which is written in this same graph and must be in place before attention reads
        // it.
        auto mask = run.input(GGML_TYPE_F16, {n_ctx, 1}, open_rows(n_ctx, {p}));
        auto pos = run.input(GGML_TYPE_I32, {1}, {static_cast<float>(p)});
        // The position for the rotary embedding and the cache row to write are separate inputs of
        // different integer types. They carry the same number here because the sequence starts at
        // row 0.
        auto at = run.input(GGML_TYPE_I64, {1}, {static_cast<float>(p)});
        ggml_tensor * y =
            causal_lm::block_step(run.ctx(), run.graph(), xin, b, w.hp, cache.c, 0, n_ctx, mask, pos, at, c.flash);
        ASSERT_TRUE(run.compute({y}));
        expect_close(run.read(y), col(want, p, 1), tol(), tol(), "step at " + std::to_string(p));
    }

    // Prefill of 3, then one chunk of the remaining 6 at explicit rows.
    Cache chunked(n_ctx, w.hp, 1, c.kv_type);
    {
        // Fills rows 0 to 2 of a fresh cache, which the chunk below attends to.
        GraphRun run;
        auto xin = run.input(GGML_TYPE_F32, {h, 3}, col(x, 0, 3));
        auto mask = run.input(GGML_TYPE_F16, {3, 3}, open_rows(3, {0, 1, 2}));
        auto pos = run.input(GGML_TYPE_I32, {3}, iota(0, 3));
        ggml_tensor * y = causal_lm::block_prefill(run.ctx(), run.graph(), xin, b, w.hp, chunked.c, 0, 3, mask, pos,
                                                   c.flash ? kPrefillFlash : 0, 0, 1);
        ASSERT_TRUE(run.compute({y}));
    }
    {
        const int n = total - 3;
        GraphRun run;
        auto xin = run.input(GGML_TYPE_F32, {h, n}, col(x, 3, n));
        std::vector<ggml_fp16_t> m16(static_cast<size_t>(n_ctx * n));
        // This mask comes from the library instead of open_rows, so prefill_mask is also checked
        // in use. With 3 rows already cached, the chunk's first token sees columns 0 to 3 and its
        // sixth sees 0 to 8.
        causal_lm::prefill_mask(m16.data(), n_ctx, n, 3);
        std::vector<float> m(m16.size());
        // The mask function writes F16, while the graph input takes floats, so the values are
        // widened here. Zero and -inf both survive the round trip exactly.
        for (size_t i = 0; i < m.size(); ++i) m[i] = ggml_fp16_to_fp32(m16[i]);
        auto mask = run.input(GGML_TYPE_F16, {n_ctx, n}, m);
        auto pos = run.input(GGML_TYPE_I32, {n}, iota(3, n));
        // Six tokens go to rows 3 to 8 in one graph. Each may see the chunk's earlier tokens, so
        // the outputs match the reference only if these rows are stored before attention reads
        // them.
        auto rows = run.input(GGML_TYPE_I64, {n}, iota(3, n));
        ggml_tensor * y = causal_lm::block_chunk(run.ctx(), run.graph(), xin, b, w.hp, chunked.c, 0, n, n_ctx, mask,
                                                 pos, rows, c.flash);
        ASSERT_TRUE(run.compute({y}));
        expect_close(run.read(y), col(want, 3, n), tol(), tol(), "chunk");
    }
}

// The four forms pair both attention kinds with both cache types, and also go through the four
// combinations of qk_norm and ffn_scale. They are not the full product of the options: F16
// weights, for one, run with plain attention alone.
INSTANTIATE_TEST_SUITE_P(Forms, CausalLmBlockTest,
                         ::testing::Values(BlockCase{"plain_f32", false, 0, true, false, GGML_TYPE_F32},
                                           BlockCase{"flash_f32", true, 0, true, true, GGML_TYPE_F32},
                                           BlockCase{"plain_f16", false, 1, false, true, GGML_TYPE_F16},
                                           BlockCase{"flash_f16", true, 1, false, false, GGML_TYPE_F32}),
                         [](const auto & info) { return std::string(info.param.what); });

class CausalLmBatchTest : public GraphTest {};

// Two sequences of a batched cache: a batched prefill of 4 tokens each, then one batched step;
// each sequence's columns equal its own full pass.
TEST_F(CausalLmBatchTest, BatchedPrefillAndStepMatchEachSequencesFullPass) {
    // Four query heads share one key/value head, so a cached row is a quarter as wide as the
    // queries and has to be broadcast over the heads.
    LmShape s;
    s.n_head = 4;
    s.n_kv_head = 1;
    const LmWeights w(s, cpu_backend());
    const LmBlockWeights & b = w.blocks[0];
    const int64_t h = s.hidden;
    const int t = 4, n_ctx = 8, batch = 2;
    std::vector<std::vector<float>> x;  // per sequence, t + 1 tokens
    // Each sequence gets its own random tokens, so reading or writing the other sequence's rows
    // changes the result. Four tokens are for the prefill and the fifth is for the step.
    for (int i = 0; i < batch; ++i) x.push_back(rnd_.values(static_cast<size_t>(h * (t + 1)), 1.0f));
    KvCache cache;
    // The final 1 selects an F16 cache, which is why the comparisons below use 2e-2.
    ASSERT_TRUE(causal_lm::kv_init_batched(&cache, cpu_backend(), n_ctx, s.n_kv_head, s.head_dim, 1, batch, 1));
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k_batched");
    EXPECT_EQ(cache.n_seq, batch);
    std::vector<float> prompt, step;
    for (const auto & v : x) {
        // The prompts are laid out sequence after sequence to match the {h, t, batch} input, and
        // the fifth tokens likewise to match {h, batch}.
        prompt.insert(prompt.end(), v.begin(), v.begin() + t * h);
        step.insert(step.end(), v.begin() + t * h, v.end());
    }
    std::vector<float> got_prefill, got_step;
    {
        GraphRun run;
        auto xin = run.input(GGML_TYPE_F32, {h, t, batch}, prompt);
        // One t by t mask and one list of positions serve both sequences, as their prompts are
        // equally long.
        auto mask = run.input(GGML_TYPE_F16, {t, t}, open_rows(t, {0, 1, 2, 3}));
        auto pos = run.input(GGML_TYPE_I32, {t}, iota(0, t));
        std::vector<float> rows = iota(0, t);
        rows.insert(rows.end(), rows.begin(), rows.end());
        // Cache rows are counted from the start of a sequence's own part, so both columns hold 0
        // to 3 and the second does not begin at n_ctx.
        auto at = run.input(GGML_TYPE_I64, {t, batch}, rows);
        ggml_tensor * y = causal_lm::block_prefill_batched(run.ctx(), run.graph(), xin, b, w.hp, cache, 0, t, batch,
                                                           mask, pos, at, true);
        ASSERT_TRUE(run.compute({y}));
        got_prefill = run.read(y);
    }
    {
        GraphRun run;
        auto xin = run.input(GGML_TYPE_F32, {h, batch}, step);
        // In a step, every sequence has its own mask row, position and cache row. Both stand at
        // token 4 here, so each mask row opens columns 0 to 4 of the 8.
        auto mask = run.input(GGML_TYPE_F16, {n_ctx, batch}, open_rows(n_ctx, {t, t}));
        auto pos = run.input(GGML_TYPE_I32, {batch}, {float(t), float(t)});
        auto at = run.input(GGML_TYPE_I64, {batch}, {float(t), float(t)});
        ggml_tensor * y = causal_lm::block_step_batched(run.ctx(), run.graph(), xin, b, w.hp, cache, 0, n_ctx, batch,
                                                        mask, pos, at, true);
        ASSERT_TRUE(run.compute({y}));
        got_step = run.read(y);
    }
    for (int i = 0; i < batch; ++i) {
        // The reference knows nothing of batches: it runs once per sequence over all five tokens.
        // Its first four outputs check the prefill and its fifth checks the step.
        std::map<std::string, Array> in{{"x", {{t + 1, h}, x[static_cast<size_t>(i)]}}};
        for (const auto & [name, v] : w.values)
            if (name.rfind("0.", 0) == 0) in[name.substr(2)] = arr(w.tensors.at(name), v);
        // The head counts and the head size are written out in this script, so they have to be
        // changed together with the LmShape above.
        const auto ref = run_numpy(
            "w = {k: v for k, v in inputs.items() if k != 'x'}\n"
            "hp = dict(n_head=4, n_kv_head=1, head_dim=8, rms_eps=1e-6, rope_theta=10000.0)\n"
            "outputs['out'] = ref.block(inputs['x'], w, hp, np.arange(inputs['x'].shape[0]))[0]\n",
            in, kLmRef);
        const auto & want = ref.at("out").data;
        const std::string seq = "sequence " + std::to_string(i);
        expect_close(std::vector<float>(got_prefill.begin() + i * t * h, got_prefill.begin() + (i + 1) * t * h),
                     std::vector<float>(want.begin(), want.begin() + t * h), 2e-2f, 2e-2f, seq + " prefill");
        expect_close(std::vector<float>(got_step.begin() + i * h, got_step.begin() + (i + 1) * h),
                     std::vector<float>(want.begin() + t * h, want.end()), 2e-2f, 2e-2f, seq + " step");
    }
    // The batched forms have no plain attention.
    LogCapture log;
    GraphRun run;
    auto xin = run.input(GGML_TYPE_F32, {h, batch});
    // The form is rejected while the graph is being built, with a null result and a log line.
    // Because of that the mask, position and row inputs can be null here.
    EXPECT_EQ(causal_lm::block_step_batched(run.ctx(), run.graph(), xin, b, w.hp, cache, 0, n_ctx, batch, nullptr,
                                            nullptr, nullptr, false),
              nullptr);
    EXPECT_TRUE(log.contains("causal_lm block_step_batched: non-flash path unsupported"));
    causal_lm::kv_free(&cache);
}

TEST(CausalLmCacheTest, CapacityRule) {
    // The columns are rows needed, the limit and the expected capacity. The results fit doubling
    // from 1024 up to 4096, then multiples of 4096, with the limit applied last: 1500 becomes
    // 2048, 4097 becomes 8192, and 9000 becomes 3 * 4096 = 12288. The limit wins even when it is
    // below the need, as in 3000 with limit 1500.
    const int32_t cases[][3] = {{1, 8192, 1024},    {1500, 8192, 2048}, {4096, 8192, 4096},   {4097, 8192, 8192},
                                {9000, 8192, 8192}, {100, 0, 0},        {9000, 20000, 12288}, {3000, 1500, 1500}};
    for (const auto & c : cases) EXPECT_EQ(causal_lm::kv_capacity(c[0], c[1]), c[2]) << c[0] << ", " << c[1];
}

TEST(CausalLmCacheTest, InitRefusesOtherTypesAndGrowKeepsWrittenRows) {
    {
        LogCapture log;
        KvCache c;
        // Types other than 0 and 1 are turned down by both init functions, under their own names
        // in the log, and the record's key tensor stays null.
        EXPECT_FALSE(causal_lm::kv_init(&c, cpu_backend(), 16, 1, 4, 1, 2));
        EXPECT_EQ(c.k, nullptr);
        EXPECT_TRUE(log.contains("causal_lm kv_init: unsupported kv_type=2"));
        EXPECT_FALSE(causal_lm::kv_init_batched(&c, cpu_backend(), 16, 1, 4, 1, 3, 8));
        EXPECT_TRUE(log.contains("causal_lm kv_init_batched: unsupported kv_type=8"));
    }
    const int32_t n_kv_head = 2, head_dim = 2, n_layer = 2, g = n_kv_head * head_dim;
    KvCache c;
    ASSERT_TRUE(causal_lm::kv_init(&c, cpu_backend(), 1024, n_kv_head, head_dim, n_layer, 0));
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
    const size_t n = static_cast<size_t>(ggml_nelements(c.k));
    std::vector<float> k(n), v(n);
    // Every element holds its own index, and the values are the negated keys, so a misplaced row
    // or a swap of the two tensors can be recognised. The largest index, 8191, is exact in a
    // float.
    for (size_t i = 0; i < n; ++i) k[i] = static_cast<float>(i), v[i] = -static_cast<float>(i);
    ggml_backend_tensor_set(c.k, k.data(), 0, n * 4);
    ggml_backend_tensor_set(c.v, v.data(), 0, n * 4);
    // The two counters differ so that mixing them up is noticed. n_past decides how many rows are
    // carried over: 300 are kept, not 299.
    c.n_past = 300;
    c.n_used = 299;
    // Asking for the size the cache already has is not a growth: the call returns false and the
    // cache stays as it was.
    EXPECT_FALSE(causal_lm::kv_grow(&c, cpu_backend(), 1024, n_kv_head, head_dim, n_layer));
    EXPECT_EQ(c.n_ctx, 1024);
    ASSERT_TRUE(causal_lm::kv_grow(&c, cpu_backend(), 2048, n_kv_head, head_dim, n_layer));
    EXPECT_EQ(c.n_ctx, 2048);
    EXPECT_EQ(c.n_past, 300);
    EXPECT_EQ(c.n_used, 299);
    std::vector<float> k2(static_cast<size_t>(ggml_nelements(c.k))), v2(k2.size());
    ggml_backend_tensor_get(c.k, k2.data(), 0, k2.size() * 4);
    ggml_backend_tensor_get(c.v, v2.data(), 0, v2.size() * 4);
    for (int l = 0; l < n_layer; ++l)
        for (int p = 0; p < 1024; ++p)
            for (int e = 0; e < g; ++e) {
                // Layers lie one behind another, n_ctx rows apiece, so growing moves each later
                // layer. With 4 values per row, layer 1 starts at element 4096 before and 8192
                // after, which is why one flat copy would not do.
                const size_t at = (static_cast<size_t>(l) * 2048 + p) * g + e;
                // Rows from 300 on held numbers in the old cache but must read as zero in the new
                // one, so the copy has to stop at n_past.
                const float want = p < 300 ? static_cast<float>((l * 1024 + p) * g + e) : 0.0f;
                ASSERT_EQ(k2[at], want) << "layer " << l << " row " << p;
                ASSERT_EQ(v2[at], -want) << "layer " << l << " row " << p;
            }
    causal_lm::kv_free(&c);
    EXPECT_EQ(c.k, nullptr);
    EXPECT_EQ(c.n_past, 0);
    // Freeing an already freed cache must be harmless. Growing it must fail, because there are no
    // old rows to take over.
    causal_lm::kv_free(&c);
    EXPECT_FALSE(causal_lm::kv_grow(&c, cpu_backend(), 4096, n_kv_head, head_dim, n_layer));
    KvCache batched;
    ASSERT_TRUE(causal_lm::kv_init_batched(&batched, cpu_backend(), 8, 1, 2, 1, 2, 0));
    // Growing is limited to caches for a single sequence: this one has two and is refused although
    // the new size is larger.
    EXPECT_FALSE(causal_lm::kv_grow(&batched, cpu_backend(), 16, 1, 2, 1));
    causal_lm::kv_free(&batched);
}

// A run's cache: kept while it is large enough (cleared, counters zeroed), otherwise remade at the
// rows asked for; the batched one is remade for any other shape.
TEST(CausalLmCacheTest, ReuseKeepsALargeEnoughCacheCleared) {
    KvCache c;
    ASSERT_TRUE(causal_lm::kv_init(&c, cpu_backend(), 2048, 1, 2, 1, 0));
    // Makes the cache look used, with ones in the keys and both counters at 7, so that a reuse
    // without clearing is noticed. It writes floats over the tensor's full byte size and so needs
    // an F32 cache.
    const auto fill = [](KvCache & k) {
        const std::vector<float> ones(static_cast<size_t>(ggml_nelements(k.k)), 1.0f);
        ggml_backend_tensor_set(k.k, ones.data(), 0, ggml_nbytes(k.k));
        k.n_past = k.n_used = 7;
    };
    struct Case {
        int32_t rows;
        int32_t n_ctx;
    };
    // The cases build on one another, since the same cache goes through them in order. 1024 and
    // 2048 rows fit in the existing 2048, 4096 forces a new one, and the final 1024 shows that a
    // larger cache is not shrunk.
    for (const Case x : {Case{1024, 2048}, Case{2048, 2048}, Case{4096, 4096}, Case{1024, 4096}}) {
        SCOPED_TRACE(x.rows);
        fill(c);
        ASSERT_TRUE(causal_lm::kv_reuse_or_init(&c, cpu_backend(), x.rows, 1, 2, 1, 0));
        EXPECT_EQ(c.n_ctx, x.n_ctx);
        EXPECT_EQ(c.n_past, 0);
        EXPECT_EQ(c.n_used, 0);
        std::vector<float> k(static_cast<size_t>(ggml_nelements(c.k)));
        ggml_backend_tensor_get(c.k, k.data(), 0, ggml_nbytes(c.k));
        for (float v : k) ASSERT_EQ(v, 0.0f);
    }
    causal_lm::kv_free(&c);

    KvCache b;
    struct Batched {
        int32_t rows, n_seq;
    };
    ASSERT_TRUE(causal_lm::kv_init_batched(&b, cpu_backend(), 1024, 1, 2, 1, 3, 1));
    // The batched cache is not kept merely for being large enough: asking for 512 rows when it has
    // 1024 has to give exactly 512. The last case changes the sequence count alone, which also
    // calls for a new cache.
    for (const Batched x : {Batched{1024, 3}, Batched{512, 3}, Batched{512, 2}}) {
        ASSERT_TRUE(causal_lm::kv_reuse_or_init_batched(&b, cpu_backend(), x.rows, 1, 2, 1, x.n_seq, 1));
        EXPECT_EQ(b.n_ctx, x.rows) << x.rows << " x " << x.n_seq;
        EXPECT_EQ(b.n_seq, x.n_seq);
    }
    causal_lm::kv_free(&b);
}

TEST(CausalLmCacheTest, PrefillMaskOpensEachRowUpToItsPosition) {
    // The buffer starts at 7 so that a cell the function leaves out is noticed. With 2 rows in the
    // past, the three mask rows open columns 0 to 2, 0 to 3 and 0 to 4 of the 8.
    std::vector<ggml_fp16_t> m(24, ggml_fp32_to_fp16(7.0f));
    causal_lm::prefill_mask(m.data(), 8, 3, 2);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(ggml_fp16_to_fp32(m[static_cast<size_t>(r * 8 + c)]), c <= 2 + r ? 0.0f : -INFINITY)
                << r << ", " << c;
    LogCapture log;
    std::vector<ggml_fp16_t> untouched(24, ggml_fp32_to_fp16(7.0f));
    // Six past rows and three new ones need 9 columns where there are 8. The function has to log
    // this and leave the buffer untouched, not write a part of the mask.
    causal_lm::prefill_mask(untouched.data(), 8, 3, 6);
    EXPECT_TRUE(log.contains("causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=3 n_past=6)"));
    for (auto v : untouched) EXPECT_EQ(ggml_fp16_to_fp32(v), 7.0f);
}

TEST(CausalLmCacheTest, PrefillChunkSwitch) {
    // An unset variable means the default of 2048 without a warning. The bounds 1 and 32768 are
    // inclusive. A value outside them, or one that is not a number to its last character, such as
    // "12x", falls back to 2048 and is logged.
    struct Case {
        const char * value;
        int32_t size;
        bool warns;
    };
    for (const Case c :
         {Case{nullptr, 2048, false}, Case{"512", 512, false}, Case{"32768", 32768, false}, Case{"0", 2048, true},
          Case{"-5", 2048, true}, Case{"abc", 2048, true}, Case{"40000", 2048, true}, Case{"12x", 2048, true}}) {
        // Sets the variable for one pass of the loop. As the expected size changes from case to
        // case, prefill_chunk_size has to read the environment on each call; a value remembered
        // from the first call would fail at "512".
        const ScopedEnv env("SORNAK_PREFILL_CHUNK", c.value);
        LogCapture log;
        EXPECT_EQ(prefill_chunk_size(), c.size) << (c.value ? c.value : "unset");
        if (c.warns)
            EXPECT_TRUE(
                log.contains(std::string("SORNAK_PREFILL_CHUNK=") + c.value + " out of range (1..32768) — using 2048"));
        else
            EXPECT_TRUE(log.lines.empty());
    }
}

}  // namespace
}  // namespace sornak::test
