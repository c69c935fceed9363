// A tiny random-weight FastConformer encoder for graph tests: every weight a graph input under its
// model-file name, with the numpy arrays (same names, numpy order) the reference module reads.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fastconformer/hparams.h"
#include "fastconformer/weights.h"
#include "graph/graph_fixture.h"

namespace sornak::test {

// The directory macro must expand to a string literal, since it is joined to the file name at
// compile time.
inline const std::string kFastConformerRef = SORNAK_TEST_PYTHON_DIR "/fastconformer_ref.py";

// Small encoder hyper-parameters: 16 mel bins, D 16, 4 heads, kernel 5, 3 blocks.
inline fastconformer::EncoderHparams tiny_encoder_hparams() {
    fastconformer::EncoderHparams hp;
    hp.n_layers = 3;
    hp.d_model = 16;
    hp.n_heads = 4;
    // Differs from d_model, so the two linear layers of a feed-forward have different shapes and a
    // swap of their dimensions shows.
    hp.d_ff = 24;
    hp.conv_kernel = 5;
    hp.subsampling_factor = 8;
    hp.subsampling_channels = 4;
    hp.use_bias = true;
    hp.xscaling = true;
    hp.num_mels = 16;
    return hp;
}

// The frequency extent after the three stride-2 stages.
inline int64_t freq_extent(const fastconformer::EncoderHparams & hp) {
    int64_t f = hp.num_mels;
    // Must round as the graph's own subsampling does, because out.weight is sized from the result.
    // With 16 mel bins the regular style gives 8, 4, 2 and the chunked style, which pads more,
    // gives 9, 5, 3.
    for (int i = 0; i < 3; ++i)
        f = hp.att_context_style == fastconformer::kAttChunkedLimited ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

// The weights in w are tensors that live in the GraphRun's context, so they stay valid after the
// fixture is gone but not after the GraphRun. The arrays hold the same values for the numpy side.
struct EncoderFixture {
    fastconformer::EncoderWeights w;
    std::map<std::string, Array> arrays;

    EncoderFixture(Randoms & rnd, GraphRun & g, const fastconformer::EncoderHparams & hp,
                   ggml_type matrix_type = GGML_TYPE_F32) {
        const int64_t d = hp.d_model, f = hp.d_ff, k = hp.conv_kernel, s = hp.subsampling_channels;
        const int64_t dk = d / hp.n_heads;
        // Makes a weight and registers its array in one go, so the graph and the reference cannot
        // get different values. Shapes are in ggml order, fastest dimension first.
        auto add = [&](const std::string & name, std::vector<int64_t> shape, float scale,
                       ggml_type type = GGML_TYPE_F32) {
            Tensor t = rnd(g, std::move(shape), scale, type);
            arrays[name] = arr(t);
            return t;
        };
        // For norm weights: they multiply normalised values, so a draw near one keeps the signal
        // at its usual size from block to block.
        auto near_one = [&](const std::string & name, int64_t n) {
            Tensor t = rnd.near_one(g, n);
            arrays[name] = arr(t);
            return t;
        };
        const std::string pe = "enc.pre_encode.";
        PreEncodeWeights & p = w.pre_encode;
        p.conv0_w = add(pe + "conv.0.weight", {3, 3, 1, s}, 0.5f);
        p.conv0_b = add(pe + "conv.0.bias", {s}, 0.2f);
        p.conv2_w = add(pe + "conv.2.weight", {3, 3, 1, s}, 0.5f);
        p.conv2_b = add(pe + "conv.2.bias", {s}, 0.2f);
        p.conv3_w = add(pe + "conv.3.weight", {1, 1, s, s}, 0.6f);
        p.conv3_b = add(pe + "conv.3.bias", {s}, 0.2f);
        p.conv5_w = add(pe + "conv.5.weight", {3, 3, 1, s}, 0.5f);
        p.conv5_b = add(pe + "conv.5.bias", {s}, 0.2f);
        p.conv6_w = add(pe + "conv.6.weight", {1, 1, s, s}, 0.6f);
        p.conv6_b = add(pe + "conv.6.bias", {s}, 0.2f);
        // The projection reads all channels of all remaining frequency rows as one vector: 4 * 2 =
        // 8 inputs in the regular style, 4 * 3 = 12 in the chunked one.
        p.out_w = add(pe + "out.weight", {s * freq_extent(hp), d}, 0.4f);
        p.out_b = add(pe + "out.bias", {d}, 0.2f);

        // Scaled by the root of the input width, so a sum over many inputs does not grow with the
        // width: 1.5 / 4 = 0.375 for d = 16 and about 0.306 for f = 24.
        const float sd = 1.5f / std::sqrt(static_cast<float>(d)), sf = 1.5f / std::sqrt(static_cast<float>(f));
        for (int i = 0; i < hp.n_layers; ++i) {
            const std::string b = "enc.blocks." + std::to_string(i) + ".";
            // Without use_bias the tensor is null and no array is registered, so the reference has
            // to be told the same through its own use_bias. Biases of the norms and of the
            // pre-encode do not pass through here and are made in either case.
            auto bias = [&](const std::string & name, int64_t n) -> ggml_tensor * {
                return hp.use_bias ? add(b + name, {n}, 0.2f).t : nullptr;
            };
            fastconformer::EncoderBlockWeights blk;
            ConformerBlockWeights & l = blk.layer;
            l.norm_ff1_w = near_one(b + "norm_ff1.weight", d);
            l.norm_ff1_b = add(b + "norm_ff1.bias", {d}, 0.2f);
            // Only the linear matrices of the feed-forwards and the attention take matrix_type;
            // convolutions, norms and biases stay F32.
            l.ff1_linear1_w = add(b + "ff1.linear1.weight", {d, f}, sd, matrix_type);
            l.ff1_linear1_b = bias("ff1.linear1.bias", f);
            l.ff1_linear2_w = add(b + "ff1.linear2.weight", {f, d}, sf, matrix_type);
            l.ff1_linear2_b = bias("ff1.linear2.bias", d);
            l.norm_attn_w = near_one(b + "norm_attn.weight", d);
            l.norm_attn_b = add(b + "norm_attn.bias", {d}, 0.2f);
            l.linear_q_w = add(b + "attn.linear_q.weight", {d, d}, sd, matrix_type);
            l.linear_q_b = bias("attn.linear_q.bias", d);
            l.linear_k_w = add(b + "attn.linear_k.weight", {d, d}, sd, matrix_type);
            l.linear_k_b = bias("attn.linear_k.bias", d);
            l.linear_v_w = add(b + "attn.linear_v.weight", {d, d}, sd, matrix_type);
            l.linear_v_b = bias("attn.linear_v.bias", d);
            l.linear_out_w = add(b + "attn.linear_out.weight", {d, d}, sd, matrix_type);
            l.linear_out_b = bias("attn.linear_out.bias", d);
            l.linear_pos_w = add(b + "attn.linear_pos.weight", {d, d}, sd, matrix_type);
            // One row of d / n_heads values for each head, here 4 by 4, so d_model must be a
            // multiple of n_heads.
            l.pos_bias_u = add(b + "attn.pos_bias_u", {dk, hp.n_heads}, 0.3f);
            l.pos_bias_v = add(b + "attn.pos_bias_v", {dk, hp.n_heads}, 0.3f);
            l.norm_conv_w = near_one(b + "norm_conv.weight", d);
            l.norm_conv_b = add(b + "norm_conv.bias", {d}, 0.2f);
            // Gives 2 * d channels because the gated linear unit after it uses one half to gate
            // the other, which leaves the d channels that the depthwise convolution takes.
            l.pointwise1_w = add(b + "conv.pointwise1.weight", {1, d, 2 * d}, sd);
            l.pointwise1_b = bias("conv.pointwise1.bias", 2 * d);
            l.depthwise_w = add(b + "conv.depthwise.weight", {k, 1, d}, 0.5f);
            l.depthwise_b = bias("conv.depthwise.bias", d);
            l.pointwise2_w = add(b + "conv.pointwise2.weight", {1, d, d}, sd);
            l.pointwise2_b = bias("conv.pointwise2.bias", d);
            // Kept as Tensor rather than as a bare pointer, since the folding below needs their
            // values. The names say bn for the layer-norm variant as well.
            Tensor gamma = near_one(b + "conv.bn.weight", d);
            Tensor beta = add(b + "conv.bn.bias", {d}, 0.3f);
            l.conv_ln_w = gamma;
            l.conv_ln_b = beta;
            if (hp.conv_norm_type == fastconformer::kConvBatchNorm) {
                Tensor mean = add(b + "conv.bn.running_mean", {d}, 0.3f);
                // The root of the variance is a divisor, so the draw of scale 0.4 is moved up by
                // 0.8 to keep it clear of zero.
                auto var_v = rnd.values(static_cast<size_t>(d), 0.4f);
                for (auto & v : var_v) v += 0.8f;
                Tensor var = Randoms::with(g, {d}, var_v);
                // This tensor does not come from add, so its array has to be registered by hand.
                arrays[b + "conv.bn.running_var"] = arr(var);
                blk.bn_running_mean = mean;
                blk.bn_running_var = var;
                // The load folds the batch norm into a per-channel scale and shift.
                std::vector<float> scale(static_cast<size_t>(d)), shift(static_cast<size_t>(d));
                // (x - mean) / sqrt(var + 1e-5) * gamma + beta rewritten as x * scale + shift.
                // With gamma 1, var 1, mean 0.2 and beta 0.1 the scale is about 1 and the shift
                // about -0.1. The arrays keep the four unfolded values, so scale and shift are not
                // passed to the reference.
                for (size_t c = 0; c < scale.size(); ++c) {
                    scale[c] = gamma.v[c] / std::sqrt(var.v[c] + 1e-5f);
                    shift[c] = beta.v[c] - mean.v[c] * scale[c];
                }
                l.bn_scale = Randoms::with(g, {d}, scale);
                l.bn_shift = Randoms::with(g, {d}, shift);
            }
            l.norm_ff2_w = near_one(b + "norm_ff2.weight", d);
            l.norm_ff2_b = add(b + "norm_ff2.bias", {d}, 0.2f);
            l.ff2_linear1_w = add(b + "ff2.linear1.weight", {d, f}, sd, matrix_type);
            l.ff2_linear1_b = bias("ff2.linear1.bias", f);
            l.ff2_linear2_w = add(b + "ff2.linear2.weight", {f, d}, sf, matrix_type);
            l.ff2_linear2_b = bias("ff2.linear2.bias", d);
            l.norm_out_w = near_one(b + "norm_out.weight", d);
            l.norm_out_b = add(b + "norm_out.bias", {d}, 0.2f);
            w.blocks.push_back(blk);
        }
        // The first layer takes the encoder output joined with a one-hot prompt vector, for
        // example 16 + 5 = 21 inputs, and the second leads back to d.
        if (hp.has_prompt) {
            w.prompt_w0 = add("prompt.mlp.0.weight", {d + hp.num_prompts, hp.prompt_hidden}, sd);
            w.prompt_b0 = add("prompt.mlp.0.bias", {hp.prompt_hidden}, 0.2f);
            w.prompt_w2 = add("prompt.mlp.2.weight", {hp.prompt_hidden, d}, 0.4f);
            w.prompt_b2 = add("prompt.mlp.2.bias", {d}, 0.2f);
        }
    }

    // Insert skips keys that are already there, so an entry in more wins over a weight of the same
    // name. The fixture's own arrays stay unchanged.
    std::map<std::string, Array> with(std::map<std::string, Array> more) const {
        more.insert(arrays.begin(), arrays.end());
        return more;
    }
};

}  // namespace sornak::test
