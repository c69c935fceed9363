// Which of ggml's back ends may exist in the process: the SORNAK_BACKENDS allow-list and the
// filter the back-end loader asks before it loads each module.
#pragma once

#include <cstdint>

namespace sornak {

// Allow-mask bits. The CPU bit is always allowed.
enum BackendBit : uint32_t {
    kBackendBitCpu = 1,
    kBackendBitMetal = 2,
    kBackendBitVulkan = 4,
    kBackendBitCuda = 8,
    kBackendBitRocm = 16,
    kBackendBitOther = 0x80000000u,
    kBackendBitsAll = 0xFFFFFFFFu,
};

// The bit of a back end's registration name ("cpu", "blas", "zendnn" -> cpu; "metal"; "vulkan";
// "cuda"; "hip" -> rocm; anything else, null included -> other), ignoring case.
uint32_t backend_bit_of(const char * registration_name);

// Parses a SORNAK_BACKENDS value (null or empty -> all) and logs unknown names. Not cached.
uint32_t backend_mask_from_list(const char * value);

// The allow-mask from SORNAK_BACKENDS, parsed on the first call (thread-safe) and never re-read.
uint32_t allowed_backends_from_env();

// Non-zero when the back end may register. An excluded one is reported at debug level to an
// installed log callback only.
int backend_registration_filter(const char * registration_name);

}  // namespace sornak
