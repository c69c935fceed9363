#include "backend/scheduler_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "backend/openmp_runtime.h"
#include "core/switches.h"

namespace sornak {
namespace {

// The kernel's struct sched_attr (its first, 56-byte version); glibc declares neither it nor
// the calls that take it, so they go through syscall(). Each acts on the calling thread.
struct SchedAttr {
    uint32_t size = sizeof(SchedAttr);
    uint32_t policy = 0;
    uint64_t flags = 0;
    int32_t nice = 0;
    uint32_t priority = 0;
    uint64_t runtime = 0;  // for the ordinary policies: the slice asked for
    uint64_t deadline = 0;
    uint64_t period = 0;
    uint32_t util_min = 0;
    uint32_t util_max = 0;
};
static_assert(sizeof(SchedAttr) == 56);

bool get_attr(SchedAttr * attr) { return syscall(SYS_sched_getattr, 0, attr, sizeof(SchedAttr), 0) == 0; }

bool set_slice(SchedAttr attr, uint64_t slice_ns) {
    attr.size = sizeof(SchedAttr);
    attr.runtime = slice_ns;
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

// A kernel without slices of choice reads 0 for them and ignores the request.
bool takes_short_slice(const SchedAttr & attr) {
    return (attr.policy == SCHED_OTHER || attr.policy == SCHED_BATCH) && attr.runtime != 0;
}

void ask_short_slice(void *) {
    SchedAttr attr;
    if (get_attr(&attr) && takes_short_slice(attr) && attr.runtime != kComputeSliceNs) set_slice(attr, kComputeSliceNs);
}

// The team's threads are made once, by the thread that computes; each is set once, the first
// time a computation of this thread takes it.
void give_team_short_slices(int team) {
    thread_local int covered = 1;
    if (team <= covered) return;
    if (const GompParallel parallel = gomp_parallel()) {
        parallel(&ask_short_slice, nullptr, static_cast<unsigned>(team), 0);
        covered = team;
    }
}

}  // namespace

ScopedComputeSlice::ScopedComputeSlice(int team) {
    SchedAttr attr;
    if (env_truthy("SORNAK_SHORT_SLICE_OFF") || !get_attr(&attr) || !takes_short_slice(attr)) return;
    if (attr.runtime != kComputeSliceNs && set_slice(attr, kComputeSliceNs)) restore_ns_ = attr.runtime;
    give_team_short_slices(team);
}

ScopedComputeSlice::~ScopedComputeSlice() {
    SchedAttr attr;
    if (restore_ns_ && get_attr(&attr)) set_slice(attr, restore_ns_);
}

uint64_t scheduler_slice_ns() {
    SchedAttr attr;
    return get_attr(&attr) ? attr.runtime : 0;
}

}  // namespace sornak
