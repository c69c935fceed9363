/*
 * Reads a monotonic clock, so only differences between readings mean anything.
 */
#include "core/clock.h"

#include <chrono>

namespace sornak {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace sornak
