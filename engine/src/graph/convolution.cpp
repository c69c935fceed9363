/*
 * Adds convolution nodes to a ggml context; nothing is computed here. The im2col builders unfold
 * the input into one column per output position, flatten the kernel to the same length and let a
 * matrix product take the dot products, while the direct ones hand the sliding to ggml's depthwise
 * operation with an F32 kernel. Operand order matters throughout: ggml_mul_mat(a, b) puts a's rows
 * fastest in the result, which decides whether a transposing copy is needed.
 */
#include "graph/convolution.h"

#include <cstring>

#include "core/switches.h"
#include "graph/helpers.h"

namespace sornak {

namespace {

ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Keyed on the weight's type, since the product itself is F32 either way; marks the node in place
// and returns it so that calls can be nested.
ggml_tensor * f32_accumulation(ggml_tensor * product, const ggml_tensor * weight) {
    if (weight->type == GGML_TYPE_F16) ggml_prec_set_acc(product, GGML_PREC_F32);
    return product;
}

}  // namespace

ggml_tensor * conv1d_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                            int dilation) {
    const int64_t k = kernel->ne[0], ic = kernel->ne[1], oc = kernel->ne[2];
    // (IC × K, OL, B), K fastest within each column, matching the kernel's own layout.
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    const int64_t ol = cols->ne[1], b = cols->ne[2];
    ggml_tensor * w = ggml_reshape_2d(ctx, kernel, k * ic, oc);
    // With the columns as first operand the product is already time-first, so no transposing copy
    // is needed. A batch can't go this way: ggml_mul_mat broadcasts its first operand over the
    // second, so the kernel without a batch dimension has to come first. K = 3, IC = 80, L = 3000,
    // stride 2, padding 1 gives columns of 240 values and OL = 1500.
    if (b == 1) {
        ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], ol), w);  // (OL, OC)
        return ggml_reshape_3d(ctx, f32_accumulation(y, kernel), ol, oc, 1);
    }
    ggml_tensor * y = f32_accumulation(ggml_mul_mat(ctx, w, cols), kernel);  // (OC, OL, B)
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor * conv1d_bias_gelu(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * input,
                               int stride, int padding) {
    ggml_tensor * y = conv1d_im2col(ctx, kernel, input, stride, padding, 1);
    // As [1, OC] the bias repeats along time; left as [OC] it would be matched against OL.
    return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0])));
}

ggml_tensor * conv2d_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                            int p1, int d0, int d1) {
    // (IC × KH × KW, OW, OH, N)
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
    const int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3], oc = kernel->ne[3];
    ggml_tensor * w = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], oc);
    // With the F32 columns first, the CPU back end multiplies only by an F32 kernel; an F16 one
    // (quantised files) would leave the product without a back end.
    if (w->type != GGML_TYPE_F32) w = ggml_cast(ctx, w, GGML_TYPE_F32);
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh * n), w);  // (OW·OH·N, OC)
    // N runs faster than OC in the product, so it has to be split off before OC; the permutation
    // then swaps the two.
    y = ggml_reshape_4d(ctx, y, ow, oh, n, oc);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor * conv2d_dw(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0, int p1,
                        int d0, int d1) {
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1], c = input->ne[2], n = input->ne[3];
    ggml_tensor * k4 = ggml_reshape_4d(ctx, kernel, kw, kh, 1, c);
    // Folding C into the batch makes every channel a one-channel image, so im2col keeps the
    // channels' columns apart.
    ggml_tensor * x4 = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, c * n);
    // (KH × KW, OW, OH, C × N)
    ggml_tensor * cols = ggml_im2col(ctx, k4, x4, s0, s1, p0, p1, d0, d1, true, kernel->type);
    const int64_t ow = cols->ne[1], oh = cols->ne[2];
    cols = ggml_reshape_4d(ctx, cols, kw * kh, ow * oh, c, n);
    // The kernel's last dimension of 1 broadcasts over N, while C pairs each channel with its own
    // taps. The leading 1 of the result lets a plain reshape restore the image, without a
    // permutation.
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, kernel, kw * kh, 1, c, 1), cols);  // (1, OW·OH, C, N)
    return ggml_reshape_4d(ctx, y, ow, oh, c, n);
}

ggml_tensor * conv_direct_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                              int p1, int d0, int d1) {
    return ggml_conv_2d_dw_direct(ctx, as_f32(ctx, kernel), input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor * conv1d_depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                               int dilation) {
    const int64_t k = kernel->ne[0], l = input->ne[0], c = input->ne[1], b = input->ne[2];
    if (b < 2) {
        ggml_tensor * k3 = ggml_reshape_3d(ctx, kernel, k, 1, c);
        ggml_tensor * x4 = ggml_reshape_4d(ctx, input, l, 1, c, 1);
        // (K, OL, C): every channel is its own one-channel sequence.
        ggml_tensor * cols = ggml_im2col(ctx, k3, x4, stride, 0, padding, 0, dilation, 0, false, kernel->type);
        ggml_tensor * y = ggml_mul_mat(ctx, cols, k3);  // (OL, 1, C)
        return ggml_reshape_3d(ctx, y, cols->ne[1], c, 1);
    }
    // The batch runs as images of height 1: the taps lie along the width, and the height gets
    // stride 1, padding 0 and dilation 1, which leave it at 1.
    ggml_tensor * k4 = ggml_reshape_4d(ctx, as_f32(ctx, kernel), k, 1, 1, c);
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, k4, ggml_reshape_4d(ctx, input, l, 1, c, b), stride, 1, padding, 0,
                                             dilation, 1);  // (OL, 1, C, B)
    return ggml_reshape_3d(ctx, y, y->ne[0], c, b);
}

// The enabling variable is tested first and wins when both are set. Without either, a name
// containing "Vulkan" (case-sensitive, so "Vulkan0" matches) gives false, and a null name gives
// true.
bool use_direct_pointwise(const char * backend_name) {
    if (env_truthy("SORNAK_CONV_DIRECT_PW")) return true;
    if (env_truthy("SORNAK_CONV_NO_DIRECT_PW")) return false;
    return !(backend_name && std::strstr(backend_name, "Vulkan"));
}

}  // namespace sornak
