/*
 * Creates the inputs of a batched step graph through one helper that names each tensor and flags
 * it as a graph input.
 */
#include "graph/encdec_step_inputs.h"

namespace sornak {
namespace {

// The third dimension is fixed at 1, which leaves the fourth for the sequences of a mask.
ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int64_t ne0, int64_t ne1, int64_t ne3) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, 1, ne3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

}  // namespace

BatchedStepInputs new_batched_step_inputs(ggml_context * ctx, int64_t window, int64_t T_max, int64_t batch) {
    BatchedStepInputs in;
    in.token_ids = input(ctx, GGML_TYPE_I32, "step.token_ids", batch, 1, 1);
    in.pos_ids = input(ctx, GGML_TYPE_I32, "step.pos_ids", batch, 1, 1);
    in.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, batch, 1);
    in.self_mask = input(ctx, GGML_TYPE_F16, "step.self_mask", window, 1, batch);
    in.cross_mask = input(ctx, GGML_TYPE_F16, "step.cross_mask", T_max, 1, batch);
    // ggml's allocator does not recycle the memory of a tensor flagged as output.
    ggml_set_output(in.cross_mask);
    return in;
}

}  // namespace sornak
