// The conformer convolution module: pointwise (D → 2C), GLU, depthwise over time, norm, SiLU,
// pointwise (C → D); C, the inner width, is D unless the weights widen it.
#include "graph/conformer.h"
#include "graph/convolution.h"
#include "graph/helpers.h"
#include "kernels/cpu_conv_kernels.h"
#include "kernels/host_gemm.h"
#include "kernels/threaded_activations.h"
#include "kernels/tiled_matrix.h"
#include "kernels/tiled_product.h"

namespace sornak::conformer {

namespace {

ggml_tensor * f32_product(ggml_context * ctx, ggml_tensor * weight, ggml_tensor * x) {
    if (host_gemm_applies(weight, x)) return host_gemm(ctx, weight, x);
    ggml_tensor * y = ggml_mul_mat(ctx, weight, x);
    if (weight->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

// x (D_in, T, B) through a pointwise weight (1, D_in, D_out), or its tiled form, + bias when given.
ggml_tensor * pointwise(ggml_context * ctx, ggml_tensor * weight, ggml_tensor * bias, ggml_tensor * x, int64_t d_out) {
    if (tiled_format(weight) != TiledFormat::kNone) return tiled_product(ctx, weight, x, bias);
    ggml_tensor * y = f32_product(ctx, ggml_reshape_2d(ctx, weight, x->ne[0], d_out), x);
    return bias ? ggml_add(ctx, y, bias) : y;
}

// Channel-halves gate along `dim` (0 or 1) of a 3-D tensor: first half × sigmoid(second half).
ggml_tensor * glu(ggml_context * ctx, ggml_tensor * y, int dim, bool cpu_primary) {
    const int64_t half = y->ne[dim] / 2;
    int64_t ne[3] = {y->ne[0], y->ne[1], y->ne[2]};
    ne[dim] = half;
    ggml_tensor * a = ggml_view_3d(ctx, y, ne[0], ne[1], ne[2], y->nb[1], y->nb[2], 0);
    ggml_tensor * g = ggml_view_3d(ctx, y, ne[0], ne[1], ne[2], y->nb[1], y->nb[2], half * y->nb[dim]);
    return cpu_primary ? threaded_sigmoid_gate(ctx, a, g) : ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
}

ggml_tensor * channel_bias(ggml_context * ctx, ggml_tensor * y_time_major, ggml_tensor * bias) {
    return bias ? ggml_add(ctx, y_time_major, ggml_reshape_2d(ctx, bias, 1, ggml_nelements(bias))) : y_time_major;
}

// The rest of the module (pad mask, time padding, depthwise convolution, batch norm, SiLU and
// pointwise 2) on the gated (D, T, B) input through our own depthwise kernel, which reads and writes
// channels fastest and folds the bias and batch norm in: no transposed copies on the way. Null
// where that kernel does not apply (another back end, a layer norm, a cache).
ggml_tensor * own_depthwise_path(ggml_context * ctx, ggml_tensor * gated, const ConformerBlockWeights & w,
                                 const ConformerAttnOptions & opt, int left, int right) {
    if (!opt.conv_paths.cpu_primary || opt.conv_layer_norm || opt.conv_cache || !w.bn_scale || !w.bn_shift ||
        !cpu_conv_kernels_supported())
        return nullptr;
    const int64_t d = gated->ne[0];
    ggml_tensor * y = depthwise_over_time(ctx, w.depthwise_w, gated, left, right, opt.conv_pad_mask, w.depthwise_b,
                                          w.bn_scale, w.bn_shift);
    return pointwise(ctx, w.pointwise2_w, w.pointwise2_b, ggml_silu(ctx, y), d);
}

}  // namespace

ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const ConformerBlockWeights & w,
                          const ConformerAttnOptions & opt) {
    const int64_t d = x->ne[0], b = x->ne[2];
    // The widened inner width of an untiled pointwise weight (1, D, 2C).
    const int64_t inner =
        tiled_format(w.pointwise1_w) != TiledFormat::kNone ? d : ggml_nelements(w.pointwise1_w) / (2 * d);
    // A tiled weight has no convolution form.
    const bool matrix_path =
        opt.conv_paths.direct_pointwise || b > 1 || tiled_format(w.pointwise1_w) != TiledFormat::kNone;

    int left = opt.conv_context_left, right = opt.conv_context_right;
    if (left < 0 || right < 0) left = right = (opt.conv_kernel - 1) / 2;

    // Pointwise 1 and gating, to time-major (T, D, B).
    ggml_tensor * y;
    if (matrix_path) {
        y = pointwise(ctx, w.pointwise1_w, w.pointwise1_b, x, 2 * inner);  // (2C, T, B)
        y = glu(ctx, y, 0, opt.conv_paths.cpu_primary);
        if (ggml_tensor * out = own_depthwise_path(ctx, y, w, opt, left, right)) return out;
        y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
    } else {
        ggml_tensor * xt = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, d, x->ne[1])));  // (T, D)
        y = channel_bias(ctx, conv1d_im2col(ctx, w.pointwise1_w, xt, 1, 0, 1), w.pointwise1_b);        // (T, 2D, 1)
        y = ggml_cont(ctx, glu(ctx, y, 1, opt.conv_paths.cpu_primary));
    }

    // Padded frames contribute nothing to their neighbours.
    if (opt.conv_pad_mask) y = ggml_mul(ctx, y, opt.conv_pad_mask);

    // Padding along time. Equal sides are left to the convolution; unequal ones are padded here,
    // the left side from the cached frames of the previous chunk when streaming, whose own last
    // frames become the next chunk's cache.
    int pad = left;
    if (left != right) {
        if (opt.conv_cache) {
            if (left > 0) y = ggml_concat(ctx, opt.conv_cache, y, 0);
            if (opt.conv_cache_out && opt.cache_graph) {
                ggml_tensor * last =
                    ggml_view_3d(ctx, y, left, y->ne[1], y->ne[2], y->nb[1], y->nb[2], (y->ne[0] - left) * y->nb[0]);
                ggml_build_forward_expand(opt.cache_graph, ggml_cpy(ctx, last, opt.conv_cache_out));
            }
            if (right > 0) y = ggml_pad_ext(ctx, y, 0, right, 0, 0, 0, 0, 0, 0);
        } else {
            y = ggml_pad_ext(ctx, y, left, right, 0, 0, 0, 0, 0, 0);
        }
        pad = 0;
    }

    // Depthwise convolution over time, stride 1.
    if (opt.conv_paths.direct_depthwise) {
        ggml_tensor * k4 = ggml_reshape_4d(ctx, w.depthwise_w, w.depthwise_w->ne[0], 1, 1, inner);
        ggml_tensor * y4 = ggml_reshape_4d(ctx, y, y->ne[0], 1, inner, y->ne[2]);
        y = conv_direct_f32(ctx, k4, y4, 1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], inner, y->ne[3]);
    } else {
        y = conv1d_depthwise(ctx, w.depthwise_w, y, 1, pad, 1);
    }
    y = channel_bias(ctx, y, w.depthwise_b);

    // Norm over channels: the layer norm where the model has one, else the folded batch norm.
    if (opt.conv_layer_norm) {
        y = layer_norm(ctx, ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3)), w.conv_ln_w, w.conv_ln_b);
        y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
    } else {
        y = scale_shift(ctx, y, w.bn_scale, w.bn_shift);
    }

    y = ggml_silu(ctx, y);

    // Pointwise 2, back to (D, T, B).
    if (matrix_path) {
        y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
        return pointwise(ctx, w.pointwise2_w, w.pointwise2_b, y, d);
    }
    y = channel_bias(ctx, conv1d_im2col(ctx, w.pointwise2_w, y, 1, 0, 1), w.pointwise2_b);  // (T, D, 1)
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

}  // namespace sornak::conformer
