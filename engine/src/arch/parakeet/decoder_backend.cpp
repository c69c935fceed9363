/*
 * Starts a back end on the CPU device, gives it a thread count and a thread pool, and supplies the
 * deleters that release back ends, buffers and pools. The pool functions are looked up by name in
 * the device's registry, and the pool's free function travels inside its deleter. The caller owns
 * the pool, while the back end is only given its pointer.
 */
#include "arch/parakeet/decoder_backend.h"

#include <ggml-cpu.h>

#include <algorithm>

#include "backend/teardown.h"
#include "backend/threads.h"

namespace sornak::parakeet {

void BackendDeleter::operator()(ggml_backend_t backend) const { backend_free_contained(backend); }
void BufferDeleter::operator()(ggml_backend_buffer_t buffer) const { buffer_free_contained(buffer); }
void ThreadpoolDeleter::operator()(ggml_threadpool * pool) const {
    if (pool && free_fn) free_fn(pool);
}

BackendOwner init_cpu_backend() {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!dev) return nullptr;
    return BackendOwner(ggml_backend_dev_init(dev, nullptr));
}

ThreadpoolOwner attach_cpu_threads(ggml_backend_t backend, int n_threads) {
    const int n = std::max(1, n_threads);
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (!reg) return {};

    using PoolNew = ggml_threadpool * (*)(ggml_threadpool_params *);
    using PoolFree = void (*)(ggml_threadpool *);
    using SetPool = void (*)(ggml_backend_t, ggml_threadpool *);
    // Set before the lookups, so the count applies even when no pool can be made.
    set_backend_thread_count(backend, n);

    auto pool_new = reinterpret_cast<PoolNew>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    auto pool_free = reinterpret_cast<PoolFree>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    auto set_pool =
        reinterpret_cast<SetPool>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
    // All three are required: without the free function a pool could not be released.
    if (!pool_new || !set_pool || !pool_free) return {};

    ggml_threadpool_params params = ggml_threadpool_params_default(n);
    // An all-false mask tells ggml to keep the default CPU affinity.
    std::fill(std::begin(params.cpumask), std::end(params.cpumask), false);
    params.prio = GGML_SCHED_PRIO_NORMAL;
    params.poll = 50;
    params.strict_cpu = false;
    params.paused = false;
    ThreadpoolOwner pool(pool_new(&params), ThreadpoolDeleter{pool_free});
    if (pool) set_pool(backend, pool.get());
    return pool;
}

}  // namespace sornak::parakeet
