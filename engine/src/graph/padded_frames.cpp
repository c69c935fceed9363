/*
 * Adds a custom ggml node that copies frames of a tensor behind `left` zero frames, as F32 or
 * converted to F16. The builder checks the layout and packs the two counts into the user-data
 * pointer; compute unpacks them on each thread and fills its own share.
 */
#include "graph/padded_frames.h"

#include <cstring>

#include "graph/op_word.h"

namespace sornak {
namespace {

// Two int32 fields fill the eight bytes of a 64-bit pointer, the most to_op_word accepts.
struct Params {
    int32_t left;
    int32_t written;
};

void compute(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto prm = from_op_word<Params>(userdata);
    const ggml_tensor * src = dst->src[0];
    // Threads take adjoining frame ranges: 10 frames over 4 threads split at 0, 2, 5, 7 and 10.
    // Frames from `written` on are not touched.
    const int64_t d = dst->ne[0], f0 = prm.written * ith / nth, f1 = prm.written * (ith + 1) / nth;
    for (int64_t f = f0; f < f1; ++f) {
        char * out = static_cast<char *>(dst->data) + f * dst->nb[1];
        const int64_t from = f - prm.left;
        // With left = 2, three source frames and written = 6, frames 0, 1 and 5 become zeros and 2
        // to 4 are copied.
        if (from < 0 || from >= src->ne[1]) {
            std::memset(out, 0, static_cast<size_t>(d) * ggml_element_size(dst));
            continue;
        }
        const auto * in = reinterpret_cast<const float *>(static_cast<const char *>(src->data) + from * src->nb[1]);
        if (dst->type == GGML_TYPE_F16)
            ggml_fp32_to_fp16_row(in, reinterpret_cast<ggml_fp16_t *>(out), d);
        else
            std::memcpy(out, in, static_cast<size_t>(d) * sizeof(float));
    }
}

}  // namespace

ggml_tensor * padded_frames(ggml_context * ctx, ggml_tensor * t, int64_t left, int64_t written, int64_t n_frames,
                            ggml_type type) {
    GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && ggml_nrows(t) == t->ne[1]);
    GGML_ASSERT((type == GGML_TYPE_F32 || type == GGML_TYPE_F16) && left >= 0 && written <= n_frames);
    ggml_tensor * args[1] = {t};
    return ggml_custom_4d(ctx, type, t->ne[0], n_frames, 1, 1, args, 1, &compute, GGML_N_TASKS_MAX,
                          to_op_word(Params{static_cast<int32_t>(left), static_cast<int32_t>(written)}));
}

}  // namespace sornak
