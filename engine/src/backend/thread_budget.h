// How many compute threads a run gets when nobody chose: the processors this process may use
// (affinity mask, cgroup CPU quota) less those other programs keep busy when the run starts. Every
// graph operation ends at a barrier, and a thread that loses its processor stalls the rest until
// the scheduler gives it back. Threads that spin while they wait make that worst: on a busy
// machine one thread then beats many. Threads that soon sleep instead (spin_throttle.h) take the
// processor back quickly when woken, so a busy machine still gets half the usable processors,
// which measured faster than either all of them or one.
#pragma once

#include <functional>
#include <string>

namespace sornak {

// What a thread count is decided from. Zero or negative fields are unknown.
struct ProcessorCounts {
    int hardware = 1;         // online hardware threads
    int affinity = 0;         // processors in the affinity mask
    double quota = 0;         // processors' worth of time the cgroup quota allows per period
    int busy = -1;            // runnable tasks of other programs, machine-wide
    bool short_wait = false;  // waiting compute threads can be made to give their processor back soon
};

// `requested` when at least 1. Otherwise the free processors (free_processors), at least 1, and
// with a short wait at least ⌈U / 2⌉ of the usable processors U.
int run_thread_count(const ProcessorCounts & counts, int requested);

// The usable processors U (the fewest of the hardware, the affinity mask and the quota rounded
// down, at least 1) less the busy tasks' share of them (busy × U / hardware, rounded to nearest):
// the processors a run's threads find free.
int free_processors(const ProcessorCounts & counts);

// A reading is one instant, at which a kernel thread or a passing command looks like load. While
// the run's threads (run_thread_count with `requested`) would outnumber the free processors of
// the latest reading (team_outnumbers_free, spin_throttle.h), reads again after `wait`, at most
// kRunStartRereads times, and returns the freest reading: only load that lasts holds the spin
// throttle at a run's start or takes threads from the run.
inline constexpr int kRunStartRereads = 2;
inline constexpr int kRunStartRereadMs = 5;
ProcessorCounts steady_counts(int requested, const std::function<ProcessorCounts()> & read,
                              const std::function<void()> & wait);

// The usable processors U of run_thread_count, whatever other programs keep busy.
int usable_processors(const ProcessorCounts & counts);

// The same for this process: for work outside a run (a model load) that should not change with
// the load of the moment.
int usable_processor_count();

// Processors in the calling thread's affinity mask, 0 when it cannot be read.
int affinity_processor_count();

// The CPU quota of the process's cgroup in processors (the tightest of its cgroup and the
// cgroups above it, cgroup v2 "cpu.max" and v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us" alike),
// 0 when there is none or it cannot be read. `cgroup` is a /proc/<pid>/cgroup file, `mountinfo`
// a /proc/<pid>/mountinfo file naming where the hierarchies are mounted.
double cgroup_cpu_quota(const std::string & cgroup, const std::string & mountinfo);

// The running-task count of a /proc/loadavg file (the numerator of its fourth field), -1 when it
// cannot be read.
int running_task_count(const std::string & loadavg);

// Threads of a /proc/<pid>/task folder that are running or runnable (state R), 0 when none can
// be read.
int running_thread_count(const std::string & task_folder);

// The live readings of this process: the hardware count, the affinity mask, the cgroup quota, the
// running tasks less this process's own running threads, and whether its compute threads can wait
// short (GOMP_SPINCOUNT or OMP_WAIT_POLICY chose it, or the spin throttle works).
ProcessorCounts read_processor_counts();

}  // namespace sornak
