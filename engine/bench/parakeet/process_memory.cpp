/*
 * Gathers its figures from procfs and libc: memory sizes by scanning the text of
 * /proc/self/status, faults and load by direct calls, and eviction through a read-only descriptor.
 * The functions share no state, and a source that cannot be opened or queried shows up as zeros,
 * -1 or false.
 */
#include "parakeet/process_memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sornak::bench {

ResidentMemory resident_memory() {
    ResidentMemory m;
    std::FILE * f = std::fopen("/proc/self/status", "r");
    if (!f) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        const struct {
            const char * key;
            double * field;
        } fields[] = {{"VmRSS:", &m.current}, {"VmHWM:", &m.peak}, {"RssAnon:", &m.anonymous}, {"RssFile:", &m.file}};
        // The colon is part of each key, so a line fills at most one field. "VmRSS:  20480 kB"
        // gives 20.0: strtod skips the blanks and stops at the unit.
        for (const auto & x : fields) {
            const size_t n = std::strlen(x.key);
            if (std::strncmp(line, x.key, n) == 0) *x.field = std::strtod(line + n, nullptr) / 1024.0;  // kB
        }
    }
    std::fclose(f);
    return m;
}

long minor_page_faults() {
    rusage u{};
    return ::getrusage(RUSAGE_SELF, &u) == 0 ? u.ru_minflt : 0;
}

double load_average() {
    double avg = -1;
    return ::getloadavg(&avg, 1) == 1 ? avg : -1;
}

bool evict_from_page_cache(const std::string & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return true;
}

}  // namespace sornak::bench
