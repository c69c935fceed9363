/*
 * Checks a cache's size by multiplying it up step by step with overflow detection, keeping the
 * first reason for refusal for the log.
 */
#include "graph/cache_geometry.h"

#include "core/log.h"

namespace sornak {

bool cache_geometry_ok(const char * owner, int64_t rows, std::initializer_list<int64_t> widths, int64_t element_size) {
    const char * why = nullptr;
    // Starts at the element size so the product counts bytes: 4 bytes with widths 2^31 and 2^31
    // reaches 2^64 and is refused.
    int64_t bytes = element_size;
    if (rows < 1 || rows > kMaxCacheRows) why = "rows outside 1 … 1048576";
    for (const int64_t w : widths) {
        if (why) break;
        if (w < 1)
            why = "a width below 1";
        else if (__builtin_mul_overflow(bytes, w, &bytes))
            why = "a size beyond 64 bits";
    }
    if (!why && __builtin_mul_overflow(bytes, rows, &bytes)) why = "a size beyond 64 bits";
    if (!why) return true;
    log_message(kLogError, "%s: refusing a KV cache of %lld rows (%s)", owner, static_cast<long long>(rows), why);
    return false;
}

}  // namespace sornak
