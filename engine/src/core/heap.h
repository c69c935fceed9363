// Returning a finished run's scratch memory to the system, and how much memory the system has.
#pragma once

namespace sornak {

// The C library keeps freed blocks (a run's graph buffer is tens of megabytes) in its heap for
// reuse, so a process that dictated once would hold its largest run's scratch for good. Giving
// the free pages back costs the next run a few milliseconds of page faults.
void release_free_heap();

// The machine's physical memory in bytes; 0 when the system does not say.
double physical_memory_bytes();

}  // namespace sornak
