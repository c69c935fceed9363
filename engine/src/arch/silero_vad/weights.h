// The detector's weight tensors: the fifteen the file stores and the ten derived from them at load
// (the STFT basis with each half padded to a multiple of 8 rows, each kernel-3 convolution unrolled
// over a frame's time axis into one dense matrix, the two LSTM biases summed).
#pragma once

#include <ggml.h>

#include "arch/silero_vad/hparams.h"
#include "sornak.h"

namespace sornak::silero_vad {

struct Weights {
    // File tensors, all F32.
    ggml_tensor * stft_basis = nullptr;              // [F, 2B]: real rows, then imaginary rows
    ggml_tensor * conv_weight[kEncoderLayers] = {};  // [3, Ck, Ck+1]
    ggml_tensor * conv_bias[kEncoderLayers] = {};    // [Ck+1]
    ggml_tensor * lstm_weight_ih = nullptr;          // [C4, 4H], gates input, forget, cell, output
    ggml_tensor * lstm_weight_hh = nullptr;          // [H, 4H]
    ggml_tensor * lstm_bias_ih = nullptr;            // [4H]
    ggml_tensor * lstm_bias_hh = nullptr;            // [4H]
    ggml_tensor * head_weight = nullptr;             // [H]
    ggml_tensor * head_bias = nullptr;               // [1]
    // Derived, F32.
    ggml_tensor * padded_basis = nullptr;           // [F, 2P]
    ggml_tensor * dense_conv[kEncoderLayers] = {};  // [Kk·Tk, Ck+1·Tk+1]
    ggml_tensor * dense_bias[kEncoderLayers] = {};  // [Ck+1·Tk+1]
    ggml_tensor * lstm_bias = nullptr;              // [4H]
};

// The file tensor names, in binding order.
inline constexpr const char * kConvWeightNames[kEncoderLayers] = {"enc.0.conv.weight", "enc.1.conv.weight",
                                                                  "enc.2.conv.weight", "enc.3.conv.weight"};
inline constexpr const char * kConvBiasNames[kEncoderLayers] = {"enc.0.conv.bias", "enc.1.conv.bias", "enc.2.conv.bias",
                                                                "enc.3.conv.bias"};

// Looks every file tensor up with its shape from `hp` (F32 only); 4 after check_tensor's message.
sornak_status bind_weights(ggml_context * ctx, const Hparams & hp, Weights * w);

}  // namespace sornak::silero_vad
