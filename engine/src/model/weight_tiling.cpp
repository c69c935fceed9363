#include "model/weight_tiling.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "backend/threads.h"
#include "core/cpu_features.h"
#include "core/log.h"
#include "core/switches.h"
#include "kernels/tiled_matrix.h"

namespace sornak {
namespace {

// Blocks of 16 rows tiled by one job: small enough to spread a few matrices over every thread.
constexpr int64_t kBlocksPerJob = 16;

struct Job {
    size_t matrix;
    const ggml_tensor * source;
    ggml_tensor * tiled;
    int64_t block0, block1;
};

}  // namespace

sornak_status tile_matrices(const BackendSet * backends, const std::vector<ggml_tensor **> & slots,
                            const WeightStorage & storage, const char * name, AllocatedTensors * out) {
    if (!backends || !backends->primary || backends->primary_kind != kBackendCpu) return SORNAK_STATUS_OK;
    if (!cpu_runs_avx2_kernels() || env_truthy("SORNAK_NO_TILED_WEIGHTS")) return SORNAK_STATUS_OK;
    std::vector<ggml_tensor **> taken;
    for (ggml_tensor ** slot : slots)
        if (slot && tiling_for(*slot) != TiledFormat::kNone) taken.push_back(slot);
    if (taken.empty()) return SORNAK_STATUS_OK;

    AllocatedTensors made;
    ggml_context * ctx = made.ctx = ggml_init({taken.size() * ggml_tensor_overhead() + 256, nullptr, true});
    if (!ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> tiled;
    for (ggml_tensor ** slot : taken) {
        const ggml_tensor * source = *slot;
        const TiledFormat format = tiling_for(source);
        const int64_t k = matrix_columns(source), n = ggml_nelements(source) / k;
        ggml_tensor * t =
            ggml_new_tensor_2d(ctx, GGML_TYPE_I8, static_cast<int64_t>(tiled_row_bytes(format, k)), n / kTileRows);
        ggml_set_name(t, source->name);
        mark_tiled(t, format, k, n);
        tiled.push_back(t);
    }
    ggml_backend_buffer_t buffer = made.buffer = ggml_backend_alloc_ctx_tensors(ctx, backends->primary);
    if (!buffer) {
        log_message(kLogError, "%s: tiled weight buffer alloc failed", name);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    std::vector<Job> jobs;
    for (size_t i = 0; i < taken.size(); ++i) {
        const int64_t blocks = tiled[i]->ne[1];
        for (int64_t b = 0; b < blocks; b += kBlocksPerJob)
            jobs.push_back({i, *taken[i], tiled[i], b, std::min(blocks, b + kBlocksPerJob)});
    }
    // Each original's pages are dropped as soon as its copy is whole, so that the load never holds
    // much more than one of the two at a time.
    std::vector<std::atomic<int>> unfinished(taken.size());
    for (const Job & job : jobs) ++unfinished[job.matrix];
    try {
        parallel_for(static_cast<int>(jobs.size()), 0, [&](int i) {
            const Job & job = jobs[static_cast<size_t>(i)];
            tile_rows(tiled_format(job.tiled), job.source->data, tiled_k(job.tiled), job.block0, job.block1,
                      job.tiled->data);
            if (--unfinished[job.matrix] == 0) storage.evict(job.source);
            return true;
        });
    } catch (const std::exception & e) {
        // The stored matrices still serve; only the faster product is lost.
        log_message(kLogWarning, "%s: matrices left untiled: %s", name, e.what());
        return SORNAK_STATUS_OK;
    }
    // The model multiplies only the copies from now on.
    for (size_t i = 0; i < taken.size(); ++i) *taken[i] = tiled[i];
    *out = std::move(made);
    log_message(kLogInfo, "%s: tiled %zu matrices for the CPU's own products (%.1f MiB)", name, taken.size(),
                static_cast<double>(ggml_backend_buffer_get_size(buffer)) / (1024.0 * 1024.0));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
