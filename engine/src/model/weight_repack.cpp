/*
 * Copies 2-D weight matrices into the CPU backend's repacked layout and points the model's slots
 * at the copies. repack_for_cpu finds the buffer type, asks cpu_repack_takes about each matrix,
 * allocates one buffer for those accepted and then fills it. Where repacking does not apply it
 * returns OK and the model runs on its existing weights.
 */
#include "model/weight_repack.h"

#include <ggml-cpp.h>
#include <ggml-cpu.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/backend_loader.h"
#include "backend/device_select.h"
#include "core/log.h"
#include "core/switches.h"

namespace sornak {

ggml_backend_buffer_type_t cpu_repack_buffer_type(ggml_backend_dev_t cpu) {
    if (!cpu) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
    auto get = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    // The entry point is optional in a backend registry; without it there is no repacking.
    if (!get) return nullptr;
    // The list ends with a null entry, and the list itself may be null.
    for (ggml_backend_buffer_type_t * b = get(cpu); b && *b; ++b) {
        if (std::string(ggml_backend_buft_name(*b)).find("REPACK") != std::string::npos) return *b;
    }
    return nullptr;
}

bool cpu_repack_takes(ggml_backend_dev_t cpu, ggml_backend_buffer_type_t repack, ggml_type type, int64_t in,
                      int64_t out) {
    // Room for the headers of the weight, the input and their product, with one to spare.
    ggml_init_params params{4 * ggml_tensor_overhead(), nullptr, true};
    const ggml_context_ptr ctx(ggml_init(params));
    // An empty buffer is enough: the support test looks at the weight's buffer type, not at its
    // data.
    const ggml_backend_buffer_ptr probe(ggml_backend_buft_alloc_buffer(repack, 0));
    if (!ctx || !probe) return false;
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), type, in, out);
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, in, 16);
    w->buffer = probe.get();
    const bool ok = ggml_backend_dev_supports_op(cpu, ggml_mul_mat(ctx.get(), w, x));
    // The probe buffer is freed on return, so the tensor must not keep pointing at it.
    w->buffer = nullptr;
    return ok;
}

// The outputs are written only when matrices were repacked, and the caller then owns both. Other
// returns leave them and the slots untouched.
sornak_status repack_for_cpu(const BackendSet * backends, const std::vector<ggml_tensor **> & slots,
                             const WeightStorage & storage, const char * name, ggml_context ** out_ctx,
                             ggml_backend_buffer_t * out_buffer) {
    if (!backends || !backends->primary || backends->primary_kind != kBackendCpu || env_truthy("SORNAK_NO_REPACK"))
        return SORNAK_STATUS_OK;
    ggml_backend_dev_t cpu = ggml_backend_get_device(backends->primary);
    ggml_backend_buffer_type_t repack = cpu_repack_buffer_type(cpu);
    if (!repack) return SORNAK_STATUS_OK;

    std::vector<std::pair<ggml_tensor **, ggml_tensor *>> taken;
    for (ggml_tensor ** slot : slots) {
        const ggml_tensor * t = slot ? *slot : nullptr;
        // A slot is skipped when it is null, empty, has no data or is not a matrix. The type and
        // shape decide the rest.
        if (t && t->data && ggml_n_dims(t) == 2 && cpu_repack_takes(cpu, repack, t->type, t->ne[0], t->ne[1]))
            taken.emplace_back(slot, nullptr);
    }
    if (taken.empty()) return SORNAK_STATUS_OK;

    ggml_context_ptr ctx(ggml_init({taken.size() * ggml_tensor_overhead(), nullptr, true}));
    if (!ctx) return SORNAK_STATUS_OUT_OF_MEMORY;
    // The copies keep type, shape and name; only the arrangement of the bytes in the buffer
    // differs.
    for (auto & [slot, copy] : taken) {
        copy = ggml_new_tensor_2d(ctx.get(), (*slot)->type, (*slot)->ne[0], (*slot)->ne[1]);
        ggml_set_name(copy, (*slot)->name);
    }
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), repack));
    if (!buffer) {
        log_message(kLogError, "%s: cannot allocate %zu repacked weights", name, taken.size());
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const auto t0 = std::chrono::steady_clock::now();
    size_t bytes = 0;
    std::vector<unsigned char> staging;
    {
        // ggml announces each repacked tensor on its log.
        const GgmlLinesToDebugLog quiet;
        for (auto & [slot, copy] : taken) {
            ggml_tensor * source = *slot;
            const size_t size = ggml_nbytes(source);
            const void * data = source->data;
            // Host weights are read in place; others go through the staging area first.
            if (!source->buffer || !ggml_backend_buffer_is_host(source->buffer)) {
                staging.resize(size);
                ggml_backend_tensor_get(source, staging.data(), 0, size);
                data = staging.data();
            }
            // This call does the repacking. It needs the whole tensor at once, so the data cannot
            // be sent in pieces.
            ggml_backend_tensor_set(copy, data, 0, size);
            *slot = copy;
            // Comes after the copy, which still reads the source's bytes.
            storage.evict(source);
            bytes += size;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    log_message(kLogInfo, "%s: %zu weight matrices (%.1f MiB) repacked for the CPU in %.0f ms", name, taken.size(),
                bytes / 1048576.0, ms);
    *out_ctx = ctx.release();
    *out_buffer = buffer.release();
    // The release calls above keep the smart pointers from freeing what the slots now use.
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
