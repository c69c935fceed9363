#include "kernels/custom_op.h"

namespace sornak {
namespace {

void reset_claims(ggml_tensor * dst, int ith, int, void *) {
    if (ith == 0) start_claims(dst->data);
}

}  // namespace

ggml_tensor * work_claims(ggml_context * ctx) {
    // Eight values, so that few other tensors share the count's cache line and its traffic.
    return ggml_custom_4d(ctx, GGML_TYPE_I64, 8, 1, 1, 1, nullptr, 0, &reset_claims, 1, nullptr);
}

}  // namespace sornak
