#include "graph/custom_op.h"

#include <new>

namespace sornak {
namespace {

static_assert(std::atomic<int64_t>::is_always_lock_free);

void reset_claims(ggml_tensor * dst, int ith, int, void *) {
    // The graph's barrier after this operation publishes the zero to the next one's threads.
    if (ith == 0) new (dst->data) std::atomic<int64_t>(0);
}

}  // namespace

ggml_tensor * work_claims(ggml_context * ctx) {
    // Eight values, so that few other tensors share the count's cache line and its traffic.
    return ggml_custom_4d(ctx, GGML_TYPE_I64, 8, 1, 1, 1, nullptr, 0, &reset_claims, 1, nullptr);
}

}  // namespace sornak
