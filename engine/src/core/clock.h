// The time source of the runs' timings.
#pragma once

#include <cstdint>

namespace sornak {

// Microseconds of the steady clock.
int64_t now_us();

}  // namespace sornak
