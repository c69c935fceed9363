// Returning a finished run's scratch memory to the system, and how much memory the system has.
#pragma once

#include <cstddef>
#include <optional>

namespace sornak {

// The C library keeps freed blocks in its heap for reuse. Giving their pages back after every run
// cost each dictation thousands of page faults when its next run touched its scratch again (a
// tenth of a short one's time); kept for good, a long recording's scratch would stay held after
// it. So a run's scratch (its graph buffers: tens of megabytes for a dictation) up to
// kKeptRunScratchBytes stays for the next run, and a larger one's is given back.
void release_free_heap();
inline constexpr size_t kKeptRunScratchBytes = size_t{64} << 20;

// After a run whose graph buffers came to `scratch` bytes (none: not known, given back).
void release_free_heap_after_run(std::optional<size_t> scratch);

// The machine's physical memory in bytes; 0 when the system does not say.
double physical_memory_bytes();

}  // namespace sornak
