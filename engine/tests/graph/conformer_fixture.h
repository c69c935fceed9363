// Random conformer-block weights for the graph tests, as graph inputs and as the numpy arrays the
// reference module reads (inputs named "w_<name>", collected by `kWeightsScript`).
#pragma once

#include <cmath>
#include <map>
#include <string>

#include "graph/conformer.h"
#include "graph/graph_fixture.h"

namespace sornak::test {

// Python prelude: `p` is the weight dict of the reference functions.
inline const char * kWeightsScript = "p = {k[2:]: v for k, v in inputs.items() if k.startswith('w_')}\n";

// Sizes and types the block fixture builds from. `heads` has to divide `d`, because the head width
// is the integer quotient d / heads: the defaults give 16 / 4 = 4.
struct BlockShape {
    int64_t d = 16;
    int64_t heads = 4;
    int64_t kernel = 5;
    int64_t ff = 24;
    bool biases = true;
    ggml_type matrix_type = GGML_TYPE_F32;  // linear weights
    ggml_type conv_type = GGML_TYPE_F32;    // pointwise and depthwise kernels
};

// Holds the same weights twice: `w` has the tensor pointers for the graph and `arrays` the values
// for the reference, both taken from one random Tensor so that the two sides cannot drift apart.
struct BlockFixture {
    ConformerBlockWeights w;
    std::map<std::string, Array> arrays;

    BlockFixture(Randoms & rnd, GraphRun & g, const BlockShape & s) {
        const int64_t d = s.d, dk = d / s.heads, f = s.ff, k = s.kernel;
        auto add = [&](const char * name, std::vector<int64_t> shape, float scale, ggml_type type = GGML_TYPE_F32) {
            Tensor t = rnd(g, std::move(shape), scale, type);
            arrays[std::string("w_") + name] = arr(t);
            return t.t;
        };
        // With biases off, the field is null and no array is recorded, so graph and reference both
        // see the bias as absent.
        auto bias = [&](const char * name, int64_t n) { return s.biases ? add(name, {n}, 0.2f) : nullptr; };
        auto norm = [&](const char * wname, const char * bname, ggml_tensor *& wt, ggml_tensor *& bt) {
            Tensor t = rnd.near_one(g, d);
            arrays[std::string("w_") + wname] = arr(t);
            wt = t.t;
            bt = bias(bname, d);
        };
        // A sum of n random products grows like the square root of n, so weights are scaled by the
        // inverse root of their input width. For d = 16 this gives 0.25, and 1.5 * sd = 0.375.
        const float sd = 1.0f / std::sqrt(static_cast<float>(d)), sf = 1.0f / std::sqrt(static_cast<float>(f));
        norm("n_ff1_w", "n_ff1_b", w.norm_ff1_w, w.norm_ff1_b);
        w.ff1_linear1_w = add("ff1_w1", {d, f}, 1.5f * sd, s.matrix_type);
        w.ff1_linear1_b = bias("ff1_b1", f);
        w.ff1_linear2_w = add("ff1_w2", {f, d}, 1.5f * sf, s.matrix_type);
        w.ff1_linear2_b = bias("ff1_b2", d);
        norm("n_att_w", "n_att_b", w.norm_attn_w, w.norm_attn_b);
        w.linear_q_w = add("q_w", {d, d}, 1.5f * sd, s.matrix_type);
        w.linear_q_b = bias("q_b", d);
        w.linear_k_w = add("k_w", {d, d}, 1.5f * sd, s.matrix_type);
        w.linear_k_b = bias("k_b", d);
        w.linear_v_w = add("v_w", {d, d}, 1.5f * sd, s.matrix_type);
        w.linear_v_b = bias("v_b", d);
        w.linear_out_w = add("out_w", {d, d}, 1.5f * sd, s.matrix_type);
        w.linear_out_b = bias("out_b", d);
        w.linear_pos_w = add("pos_w", {d, d}, 1.5f * sd, s.matrix_type);
        w.pos_bias_u = add("pos_bias_u", {dk, s.heads}, 0.3f);
        w.pos_bias_v = add("pos_bias_v", {dk, s.heads}, 0.3f);
        norm("n_conv_w", "n_conv_b", w.norm_conv_w, w.norm_conv_b);
        // This kernel yields 2 * d channels while the depthwise kernel below has d, so the block
        // has to halve the channels in between.
        w.pointwise1_w = add("pw1_w", {1, d, 2 * d}, 1.5f * sd, s.conv_type);
        w.pointwise1_b = bias("pw1_b", 2 * d);
        w.depthwise_w = add("dw_w", {k, 1, d}, 0.5f, s.conv_type);
        w.depthwise_b = bias("dw_b", d);
        w.pointwise2_w = add("pw2_w", {1, d, d}, 1.5f * sd, s.conv_type);
        w.pointwise2_b = bias("pw2_b", d);
        // Scale and shift do not depend on `biases`; they are present in either setting.
        w.bn_scale = add("bn_scale", {d}, 1.0f);
        w.bn_shift = add("bn_shift", {d}, 0.3f);
        norm("ln_w", "ln_b", w.conv_ln_w, w.conv_ln_b);
        norm("n_ff2_w", "n_ff2_b", w.norm_ff2_w, w.norm_ff2_b);
        w.ff2_linear1_w = add("ff2_w1", {d, f}, 1.5f * sd, s.matrix_type);
        w.ff2_linear1_b = bias("ff2_b1", f);
        w.ff2_linear2_w = add("ff2_w2", {f, d}, 1.5f * sf, s.matrix_type);
        w.ff2_linear2_b = bias("ff2_b2", d);
        norm("n_out_w", "n_out_b", w.norm_out_w, w.norm_out_b);
    }

    // The weight arrays plus the given inputs.
    std::map<std::string, Array> with(std::map<std::string, Array> more) const {
        // map::insert keeps existing keys, so an entry in `more` wins over a fixture weight of the
        // same name. `more` is a copy, which leaves the caller's map and the fixture unchanged.
        more.insert(arrays.begin(), arrays.end());
        return more;
    }
};

}  // namespace sornak::test
