// Returning a finished run's scratch memory to the system.
#pragma once

namespace sornak {

// The C library keeps freed blocks (a run's graph buffer is tens of megabytes) in its heap for
// reuse, so a process that dictated once would hold its largest run's scratch for good. Giving
// the free pages back costs the next run a few milliseconds of page faults.
void release_free_heap();

}  // namespace sornak
