// Convolution builders: several ways of expressing 1-D and 2-D (depthwise) convolutions, and the
// switches that choose between them per back end. Shapes are in ggml order (ne0 fastest).
#pragma once

#include <ggml.h>

namespace sornak {

// kernel (K, IC, OC), input (L, IC, B) → (OL, OC, B), through im2col in the kernel's type and one
// matrix product (accumulated in F32 for F16 kernels).
ggml_tensor * conv1d_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                            int dilation);

// The input convolutions of the whisper-style audio encoders: conv1d_im2col, plus the channel bias
// [OC] broadcast over time, then the exact (erf) GELU. input (L, IC, B) → (OL, OC, B).
ggml_tensor * conv1d_bias_gelu(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * input,
                               int stride, int padding);

// kernel (KW, KH, IC, OC), input (W, H, IC, N) → (OW, OH, OC, N); as ggml's 2-D convolution but
// with the im2col kept in F32.
ggml_tensor * conv2d_im2col(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                            int p1, int d0, int d1);

// Depthwise: kernel (KW, KH, 1, C), input (W, H, C, N) → (OW, OH, C, N), through im2col in the
// kernel's type and one matrix product per channel.
ggml_tensor * conv2d_dw(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0, int p1,
                        int d0, int d1);

// Depthwise, ggml's direct kernel (the kernel converted to F32 first when it is not).
ggml_tensor * conv_direct_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                              int p1, int d0, int d1);

// Depthwise 1-D: kernel of K taps per channel, K fastest (e.g. (K, 1, C)), input (L, C, B) →
// (OL, C, B). One sequence goes through im2col, a batch through the direct kernel.
ggml_tensor * conv1d_depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                               int dilation);

// Whether pointwise convolutions of conformer convolution modules run as plain matrix products
// on this back end (name may be null). Read on every call.
bool use_direct_pointwise(const char * backend_name);

}  // namespace sornak
