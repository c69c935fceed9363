/*
 * Maps each Backend to the engine's request constant by name, so the two enumerations need not
 * share numeric values.
 */
#include "sornak_bind/options.h"

namespace sornak_bind {

sornak_backend_request backend_request(Backend backend) {
    switch (backend) {
        case Backend::Auto:
            return SORNAK_BACKEND_AUTO;
        case Backend::Cpu:
            return SORNAK_BACKEND_CPU;
        case Backend::CpuAccel:
            return SORNAK_BACKEND_CPU_ACCEL;
        case Backend::Metal:
            return SORNAK_BACKEND_METAL;
        case Backend::Vulkan:
            return SORNAK_BACKEND_VULKAN;
        case Backend::Cuda:
            return SORNAK_BACKEND_CUDA;
        case Backend::Rocm:
            return SORNAK_BACKEND_ROCM;
    }
    // Reached only by a value outside the enumerators above, which is treated as Auto.
    return SORNAK_BACKEND_AUTO;
}

}  // namespace sornak_bind
