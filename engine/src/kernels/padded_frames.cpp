/*
 * Builds a graph node that lays a tensor's frames into an output of `n_frames`, moved along by
 * `left` and zero elsewhere; the shift travels in the op's user-data word, and each thread fills
 * its own range of output frames.
 */
#include "kernels/padded_frames.h"

#include <algorithm>

#include "kernels/custom_op.h"

namespace sornak {
namespace {

void compute(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto left = from_op_word<int64_t>(userdata);
    const ggml_tensor * src = dst->src[0];
    const int64_t d = dst->ne[0], n = dst->ne[1];
    const auto [f0, f1] = thread_share(n, ith, nth);
    for (int64_t f = f0; f < f1; ++f) {
        float * out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + f * dst->nb[1]);
        const int64_t from = f - left;
        // With left = 2 and three source frames, outputs 0 and 1 give from = -2 and -1 and are
        // zeroed, 2 to 4 copy frames 0 to 2, and 5 onwards is zeroed again.
        if (from < 0 || from >= src->ne[1]) {
            std::fill(out, out + d, 0.0f);
            continue;
        }
        const auto * in = reinterpret_cast<const float *>(static_cast<const char *>(src->data) + from * src->nb[1]);
        std::copy(in, in + d, out);
    }
}

}  // namespace

ggml_tensor * padded_frames(ggml_context * ctx, ggml_tensor * t, int64_t left, int64_t n_frames) {
    // The pass copies D adjacent floats per frame and walks ne[1] alone, so elements must be
    // packed and higher dimensions 1.
    GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && ggml_nrows(t) == t->ne[1]);
    GGML_ASSERT(left >= 0);
    ggml_tensor * args[1] = {t};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, t->ne[0], n_frames, 1, 1, args, 1, &compute, GGML_N_TASKS_MAX,
                          to_op_word(left));
}

}  // namespace sornak
