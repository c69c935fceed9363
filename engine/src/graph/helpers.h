// Small graph builders shared by the encoders. Each only adds nodes to the caller's context (a
// no-allocation context of the current run); none allocates data or computes. Shapes are in ggml
// order: ne0 varies fastest.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace sornak {

// Gives the tensor the name when it is not null; returns it either way.
ggml_tensor * name_tensor(ggml_tensor * t, const char * name);

// A graph input of the type and shape, named when a name is given.
ggml_tensor * new_input(ggml_context * ctx, ggml_type type, const char * name, int64_t ne0, int64_t ne1 = 1,
                        int64_t ne2 = 1, int64_t ne3 = 1);

// w · x, + b when given; w is (IN, OUT), or its tiled form (tiled_matrix.h).
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x);

// ggml_mul_mat(w, x), accumulated in F32 when w is F16.
ggml_tensor * mul_mat_f32_acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// linear(), its product accumulated in F32 when w is F16.
ggml_tensor * linear_f32_acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x);

// IN of a weight that linear() takes.
int64_t linear_inputs(const ggml_tensor * w);

// ggml_norm over ne0 (eps 1e-5) × weight, + bias when given.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);
// The same with the model's own epsilon.
ggml_tensor * layer_norm_eps(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias, float eps);

// The conformer's half-step feed-forward: x + 0.5 × (W2 · SiLU(W1 · LN(x) + b1) + b2). Biases may
// be null; linear weights are (IN, OUT).
// With `one_pass_norm` (a CPU primary), the layer norm is threaded_layer_norm.
ggml_tensor * ff_half_step(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2,
                           bool one_pass_norm = false);

// Joins the parts along `dim` pairwise, so each element is copied about log2(n) times instead of
// n times; the graph still computes the parts in their order. `parts` must not be empty.
ggml_tensor * concat_tree(ggml_context * ctx, std::vector<ggml_tensor *> parts, int dim);

// Per-channel affine over ne1: x (L, C, …) × scale (C) + shift (C).
ggml_tensor * scale_shift(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift);

// Every tensor the graph of `outputs` would hold, nodes and leaves alike (null outputs are
// skipped): the size a graph and its scheduler need, instead of a fixed guess that long inputs
// outgrow.
size_t graph_tensor_count(std::initializer_list<ggml_tensor *> outputs);

// A new graph (no gradients) in `ctx` with room for the tensors of `outputs` and the outputs
// expanded into it; null when the context has no room left for it.
ggml_cgraph * new_graph_for(ggml_context * ctx, std::initializer_list<ggml_tensor *> outputs);

// A two-variable switch read now: on when `force_var` is on; otherwise `fallback` unless
// `disable_var` is on.
bool env_switch(const char * force_var, const char * disable_var, bool fallback);

}  // namespace sornak
