// The process's resident memory and page faults as the kernel reports them, the system's load,
// and a way to make a file's next read come from the disk.
#pragma once

#include <string>

namespace sornak::bench {

// Mebibytes (2^20 bytes); 0 where /proc does not tell.
struct ResidentMemory {
    double current = 0;  // VmRSS
    double peak = 0;     // VmHWM
    double anonymous = 0;
    double file = 0;  // mapped file pages, model weights among them
};

ResidentMemory resident_memory();

// Minor page faults of the process so far (first touches of memory, each costing the kernel a
// zeroed page).
long minor_page_faults();

// The one-minute system load average, negative when unknown. Figures taken while other programs
// keep the processors busy say little: the compute threads wait for each other.
double load_average();

// Drops the file's clean pages from the page cache (written data is flushed first). False when
// the file cannot be opened.
bool evict_from_page_cache(const std::string & path);

}  // namespace sornak::bench
