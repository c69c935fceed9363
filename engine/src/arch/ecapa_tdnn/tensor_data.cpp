/*
 * Moves weight bytes from the model file into the backend tensors of a context, turning Q8_0
 * blocks into F16 on the way. The retyping pass has to come before allocation, since it changes
 * how many bytes a tensor needs. The reading pass then knows a widened tensor by the disagreement:
 * the file still says Q8_0 while the context says F16. Larger tensors are cut into block ranges
 * that threads convert side by side, and the scratch vectors are reused from one tensor to the
 * next.
 */
#include "arch/ecapa_tdnn/tensor_data.h"

#include <ggml-backend.h>
#include <gguf.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "arch/ecapa_tdnn/hparams.h"
#include "backend/thread_budget.h"
#include "backend/threads.h"
#include "core/log.h"
#include "model/load_context.h"
#include "model/weights.h"

namespace sornak::ecapa_tdnn {
namespace {

constexpr int64_t kBlock = 32;            // values of one Q8_0 block
constexpr int64_t kThreadedBlocks = 128;  // smaller tensors are widened by the caller alone
constexpr int64_t kBlocksPerThread = 64;
constexpr int kThreadLimit = 8;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

}  // namespace

int retype_q8_0(ggml_context * weights) {
    int changed = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        // ggml derives a tensor's byte size from its strides, so they must follow the new type. A
        // row of 64 values goes from 2 blocks of 34 bytes (68) to 64 halves (128 bytes), and each
        // higher stride builds on the one below.
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        t->nb[1] = t->nb[0] * static_cast<size_t>(t->ne[0]);
        for (int d = 2; d < GGML_MAX_DIMS; ++d) t->nb[d] = t->nb[d - 1] * static_cast<size_t>(t->ne[d - 1]);
        ++changed;
    }
    return changed;
}

int widen_threads(int64_t blocks, int limit) {
    if (blocks < kThreadedBlocks) return 1;
    // At 128 blocks this gives 2 threads; 1000 blocks would give 15 and are cut to a limit of 8. A
    // limit below 1 counts as 1.
    return static_cast<int>(std::min<int64_t>(std::max(limit, 1), blocks / kBlocksPerThread));
}

void widen_worker(const WidenJob & job, int slice) {
    // Neighbouring slices compute their shared border from the same expression, so they leave no
    // gap and never overlap, and need no lock. For 130 blocks in 4 slices the borders are 0, 32,
    // 65, 97 and 130.
    const int64_t b0 = job.blocks * slice / job.slices, b1 = job.blocks * (slice + 1) / job.slices;
    if (b1 <= b0) return;
    const int64_t first = b0 * kBlock, count = (b1 - b0) * kBlock;
    const uint8_t * src = job.q8 + static_cast<size_t>(b0) * ggml_type_size(GGML_TYPE_Q8_0);
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(src, job.floats + first, count);
    ggml_fp32_to_fp16_row(job.floats + first, job.halves + first, count);
}

void widen_q8_0(const void * q8, int64_t n_elements, int slices, std::vector<float> * floats,
                std::vector<ggml_fp16_t> * halves) {
    // Both vectors get their final size before the job takes their data pointers; resizing them
    // while workers run would leave those pointers dangling.
    floats->resize(static_cast<size_t>(n_elements));
    halves->resize(static_cast<size_t>(n_elements));
    const WidenJob job{static_cast<const uint8_t *>(q8), n_elements / kBlock, std::max(slices, 1), floats->data(),
                       halves->data()};
    run_workers(job.slices, [&job](int slice) { widen_worker(job, slice); });
}

sornak_status read_tensor_data(const LoadContext * ctx, const gguf_context * gguf, ggml_context * weights,
                               const WeightStorage * storage) {
    if (!ctx || !gguf || !weights || !storage) return SORNAK_STATUS_INVALID_ARGUMENT;
    File f(std::fopen(ctx->path.c_str(), "rb"), std::fclose);
    if (!f) return log_load_error(kName, "failed to reopen %s for tensor data", ctx->path.c_str());
    const size_t data_offset = gguf_get_data_offset(gguf);
    const int limit = std::min(kThreadLimit, usable_processor_count());
    std::vector<uint8_t> bytes;
    std::vector<float> floats;
    std::vector<ggml_fp16_t> halves;
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        if (storage->is_mapped(t)) continue;
        const int64_t id = gguf_find_tensor(gguf, t->name);
        if (id < 0) return log_load_error(kName, "tensor \"%s\" not in gguf data", t->name);
        const ggml_type stored = gguf_get_tensor_type(gguf, id);
        const size_t size = gguf_get_tensor_size(gguf, id);
        const bool widened = stored == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
        if (!widened && stored != t->type) {
            log_message(kLogError, "%s: tensor \"%s\" is %s in the file but bound as %s", kName, t->name,
                        ggml_type_name(stored), ggml_type_name(t->type));
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        if (!widened && size != ggml_nbytes(t)) return log_load_error(kName, "tensor \"%s\" size mismatch", t->name);
        // The tensor's own byte count is now that of F16, so the stored size is compared with the
        // Q8_0 size of the same number of values.
        if (widened && size != ggml_row_size(GGML_TYPE_Q8_0, ggml_nelements(t)))
            return log_load_error(kName, "Q8_0 tensor \"%s\" size mismatch", t->name);
        bytes.resize(size);
        // Tensor offsets in GGUF count from the start of the data section. Seeking for each tensor
        // lets the context's order differ from the file's and lets mapped tensors be skipped.
        if (fseeko(f.get(), static_cast<off_t>(data_offset + gguf_get_tensor_offset(gguf, id)), SEEK_SET) != 0 ||
            std::fread(bytes.data(), 1, size, f.get()) != size) {
            log_message(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", kName, t->name, size);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        if (!widened) {
            ggml_backend_tensor_set(t, bytes.data(), 0, size);
            continue;
        }
        const int64_t n = ggml_nelements(t);
        widen_q8_0(bytes.data(), n, widen_threads(n / kBlock, limit), &floats, &halves);
        ggml_backend_tensor_set(t, halves.data(), 0, ggml_nbytes(t));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::ecapa_tdnn
