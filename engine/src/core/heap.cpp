/*
 * Hands freed heap pages back to the system through glibc's malloc_trim, doing nothing under other
 * C libraries, and works out physical memory from sysconf.
 */
#include "core/heap.h"

#include <cstdlib>  // names the C library

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sornak {

void release_free_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void release_free_heap_after_run(std::optional<size_t> scratch) {
    if (!scratch || *scratch > kKeptRunScratchBytes) release_free_heap();
}

double physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure; multiplying as doubles avoids overflow where long has 32
    // bits.
    return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
}

}  // namespace sornak
