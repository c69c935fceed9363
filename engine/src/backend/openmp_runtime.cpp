/*
 * Looks up GOMP_parallel in the libgomp already in the process and caches it once found; a miss is
 * not cached.
 */
#include "backend/openmp_runtime.h"

#include <dlfcn.h>

#include <atomic>

namespace sornak {

GompParallel gomp_parallel() {
    static std::atomic<GompParallel> found{nullptr};
    GompParallel fn = found.load(std::memory_order_acquire);
    if (fn) return fn;
    // RTLD_NOLOAD only finds a loaded library, so asking never loads libgomp.
    void * library = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!library) return nullptr;
    fn = reinterpret_cast<GompParallel>(dlsym(library, "GOMP_parallel"));
    if (!fn) {
        dlclose(library);
        return nullptr;
    }
    found.store(fn, std::memory_order_release);  // the reference is kept: the runtime stays loaded
    return fn;
}

}  // namespace sornak
