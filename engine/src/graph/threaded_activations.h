// Activations that ggml's CPU back end runs on a single thread (its sigmoid, ReLU and their
// kin), as graph operations every thread of the back end shares. Worth it for the large tensors of
// an encoder: ggml's scalar sigmoid alone over one conformer block's gate costs about a millisecond.
// The results are those of ggml's own operations.
#pragma once

#include <ggml.h>

namespace sornak {

// max(x, 0).
ggml_tensor * threaded_relu(ggml_context * ctx, ggml_tensor * x);

// a × sigmoid(g), for a and g of one shape (views into one tensor, as a GLU takes them, are fine).
ggml_tensor * threaded_sigmoid_gate(ggml_context * ctx, ggml_tensor * a, ggml_tensor * g);

}  // namespace sornak
