// Many-head self-attention in its flash and explicit forms against numpy, with and without a key
// mask.
#include "graph/head_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "decode/batch_inputs.h"
#include "graph/graph_fixture.h"

namespace sornak::test {
namespace {

using HeadAttentionTest = GraphTest;

// Runs head_attention on random q, k and v for four combinations of flash and key mask, and
// compares every result with one numpy script that handles all cases together. Each case builds
// and computes its own graph, then stores inputs and output under its index, so the script's case
// numbers must match the order of the case list. The script adds the mask to the scaled scores
// before the softmax over keys, and subtracts the row maximum first so that exp can't overflow.
const char * const kReference = R"(
for case in range(int(inputs['cases'][0])):
    q, k, v = (inputs['%s%d' % (n, case)].astype(np.float64) for n in ('q', 'k', 'v'))  # (B, T, H, dk)
    s = np.einsum('bqhd,bkhd->bhqk', q, k) * float(inputs['scale'][0]) + inputs['mask%d' % case][:, None, None, :]
    p = np.exp(s - s.max(-1, keepdims=True))
    p /= p.sum(-1, keepdims=True)
    o = np.einsum('bhqk,bkhd->bqhd', p, v)
    outputs['out%d' % case] = o.reshape(o.shape[0], o.shape[1], -1)
)";

TEST_F(HeadAttentionTest, MatchesNumpyInBothForms) {
    const int64_t dk = 4, h = 3, t = 6, b = 2;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    struct Case {
        const char * what;
        bool flash;
        std::vector<int> lengths;  // empty: no key mask
    };
    // Only the first case should end in the flash operation; the last asks for it but has a key
    // mask, which forces the explicit form.
    const std::vector<Case> cases = {{"flash", true, {}},
                                     {"explicit", false, {}},
                                     {"explicit with a key mask", false, {6, 4}},
                                     {"a key mask turns flash off", true, {3, 6}}};
    std::map<std::string, Array> in = {{"scale", arr({1}, {scale})},
                                       {"cases", arr({1}, {static_cast<float>(cases.size())})}};
    std::vector<std::vector<float>> results;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & c = cases[i];
        SCOPED_TRACE(c.what);
        GraphRun g;
        auto q = rand(g, {dk, h, t, b}, 1.0f), k = rand(g, {dk, h, t, b}, 1.0f), v = rand(g, {dk, h, t, b}, 1.0f);
        // Filled for every case: without lengths it stays zero, which adds nothing in the script,
        // so one formula serves masked and unmasked runs.
        std::vector<float> mask(static_cast<size_t>(t * b), 0.0f);
        ggml_tensor * key_mask = nullptr;
        // Lengths {6, 4} with t = 6 leave sequence 0 whole and mask keys 4 and 5 of sequence 1,
        // flat indices 10 and 11.
        if (!c.lengths.empty()) {
            for (int64_t j = 0; j < b; ++j)
                for (int64_t n = c.lengths[static_cast<size_t>(j)]; n < t; ++n)
                    mask[static_cast<size_t>(j * t + n)] = kKeyMaskPadding;
            // The two middle dimensions of 1 spread the mask over all queries and heads.
            key_mask = g.input(GGML_TYPE_F32, {t, 1, 1, b}, mask);
        }
        ggml_tensor * out = head_attention(g.ctx(), q, k, v, key_mask, scale, c.flash);
        EXPECT_EQ(out->op == GGML_OP_RESHAPE && out->src[0]->op == GGML_OP_FLASH_ATTN_EXT, c.flash && !key_mask);
        ASSERT_EQ(out->ne[0], dk * h);
        ASSERT_EQ(out->ne[1], t);
        ASSERT_EQ(out->ne[2], b);
        ASSERT_TRUE(g.compute({out}));
        const std::string n = std::to_string(i);
        in["q" + n] = arr(q);
        in["k" + n] = arr(k);
        in["v" + n] = arr(v);
        in["mask" + n] = arr({b, t}, mask);
        // Read now, because the graph ends with this iteration.
        results.push_back(g.read(out));
    }
    const auto ref = run_numpy(kReference, in);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        expect_close(results[i], ref.at("out" + std::to_string(i)).data, 2e-5f, 1e-4f);
    }
}

}  // namespace
}  // namespace sornak::test
