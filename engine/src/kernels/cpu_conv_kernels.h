// Convolutions of the encoders as graph operations of our own, for a CPU primary: each adds what
// follows it (bias, ReLU, mask, a folded batch norm) in the same pass over memory, in the layout
// its neighbours use. ggml's direct depthwise kernels run one scalar tap at a time on
// channel-major data, and a 1×1 convolution through im2col copies its input and output in
// transposed order before the bias, ReLU and mask each pass over them again.
//
// Shapes in ggml order (ne0 fastest). Kernels and biases may be F32 or F16.
#pragma once

#include <ggml.h>

namespace sornak {

// Whether this CPU runs the operations below (AVX2 with FMA). SORNAK_NO_CPU_CONV_KERNELS turns
// their use off for comparison.
bool cpu_conv_kernels_supported();

// What follows a convolution, applied in the same pass: + bias (per output channel), then ReLU
// when asked, then × row_mask, a (1, OH, 1, N) tensor of one value per output row and sequence
// (null: none; views are fine).
struct ConvEpilogue {
    ggml_tensor * bias = nullptr;
    bool relu = false;
    ggml_tensor * row_mask = nullptr;
};

// 3×3 convolution of stride 2, zero-padded by `pad` on every side. A kernel of (3, 3, 1, C):
// x (W, H, 1, N) gives C output channels from its one channel; x (W, H, C, N) with `depthwise`
// convolves each channel with its own kernel. → (OW, OH, C, N).
ggml_tensor * conv3x3_stride2(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int pad, bool depthwise,
                              const ConvEpilogue & after);

// 1×1 convolution: kernel (1, 1, C, OC), x (W, H, C, N) → (W, H, OC, N), or (W, OC, H, N) with
// `channels_before_rows` (each row's channels side by side, as a projection of frequency ×
// channels per frame takes them).
ggml_tensor * pointwise_conv(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, bool channels_before_rows,
                             const ConvEpilogue & after);

// Depthwise convolution over time, stride 1, of a conformer convolution module, channels fastest:
// x (D, T, B) with each frame × frame_mask[t, b] (a (T, 1, 1|B) tensor; null: none), zero-padded
// by `left` and `right` frames, kernel (K, 1, D) → (conv + bias) × scale + shift, (D, T', B).
// The bias may be null.
ggml_tensor * depthwise_over_time(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int left, int right,
                                  ggml_tensor * frame_mask, ggml_tensor * bias, ggml_tensor * scale,
                                  ggml_tensor * shift);

}  // namespace sornak
