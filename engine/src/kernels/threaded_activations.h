// Activations that ggml's CPU back end runs on a single thread (its sigmoid, ReLU and their
// kin), as graph operations every thread of the back end shares; and the layer norm in one pass.
// Worth it for the large tensors of an encoder: ggml's scalar sigmoid alone over one conformer
// block's gate costs about a millisecond. The results are those of ggml's own operations, the
// sigmoid's to a few float roundings where AVX2 takes its exponential eight lanes at a time.
#pragma once

#include <ggml.h>

namespace sornak {

// max(x, 0).
ggml_tensor * threaded_relu(ggml_context * ctx, ggml_tensor * x);

// a × sigmoid(g), for a and g of one shape (views into one tensor, as a GLU takes them, are fine).
ggml_tensor * threaded_sigmoid_gate(ggml_context * ctx, ggml_tensor * a, ggml_tensor * g);

// A layer norm over ne0 (eps 1e-5) with its weight and bias (F32 vectors; bias may be null) in one
// pass instead of ggml's three operations: the norm, the product and the sum.
ggml_tensor * threaded_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);

}  // namespace sornak
