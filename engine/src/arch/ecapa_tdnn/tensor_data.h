// This architecture's tensor-data reader: weights stored as Q8_0 are kept as F16 (widened on
// worker threads while they are read), so no product dequantises them again on every run.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "sornak.h"

struct gguf_context;

namespace sornak {
struct LoadContext;
struct WeightStorage;
}  // namespace sornak

namespace sornak::ecapa_tdnn {

// Declares every Q8_0 tensor of the (not yet allocated) context as F16 of the same shape and
// returns how many it changed.
int retype_q8_0(ggml_context * weights);

// Threads that widen a tensor of `blocks` Q8_0 blocks: none beyond the caller under 128 blocks,
// else one per 64 blocks, at most `limit`.
int widen_threads(int64_t blocks, int limit);

// One widening: `slices` disjoint runs of whole blocks of the stored bytes, each dequantised into
// its part of `floats` and converted into the same part of `halves`.
struct WidenJob {
    const uint8_t * q8 = nullptr;
    int64_t blocks = 0;
    int slices = 1;
    float * floats = nullptr;
    ggml_fp16_t * halves = nullptr;
};

// Slice `slice` of the job: blocks blocks x slice / slices up to blocks x (slice + 1) / slices.
void widen_worker(const WidenJob & job, int slice);

// Widens `n_elements` values (a whole number of blocks) stored as Q8_0 into *halves, in `slices`
// slices on as many threads (the caller doing the first); *floats is scratch. Both arrays are
// resized. A failure on any thread is rethrown after all joined.
void widen_q8_0(const void * q8, int64_t n_elements, int slices, std::vector<float> * floats,
                std::vector<ggml_fp16_t> * halves);

// Fills every tensor of the context that the storage has not mapped from the file at ctx->path:
// as stored, or widened from Q8_0 to the F16 it was retyped to. GGUF_LOAD_ERROR (logged) for a
// file that cannot be reopened, a tensor missing from it, another type or size, or a short read.
sornak_status read_tensor_data(const LoadContext * ctx, const gguf_context * gguf, ggml_context * weights,
                               const WeightStorage * storage);

}  // namespace sornak::ecapa_tdnn
