// A compute thread that waits at a barrier soon sleeps, and on a busy machine the scheduler then
// lets another program's task finish its whole slice (a few milliseconds) before the woken thread
// gets its processor back: with a thousand barriers a run, that wait is most of a busy run. A
// thread that asks for a short slice is put first when it wakes. Its share of the processors stays
// what its weight gives it; only the waits get shorter.
#pragma once

#include <cstdint>

namespace sornak {

// The slice the compute threads ask for: the shortest the scheduler grants.
inline constexpr uint64_t kComputeSliceNs = 100'000;

// While it lives, the calling thread asks for kComputeSliceNs, and the first `team` threads of
// its OpenMP team (the threads it creates meanwhile, on another runtime) keep that slice for good.
// The calling thread gets back what it had. Only threads of the ordinary and batch policies are
// changed, and nothing is when SORNAK_SHORT_SLICE_OFF is set or the system cannot say.
class ScopedComputeSlice {
  public:
    explicit ScopedComputeSlice(int team);
    ~ScopedComputeSlice();
    ScopedComputeSlice(const ScopedComputeSlice &) = delete;
    ScopedComputeSlice & operator=(const ScopedComputeSlice &) = delete;

  private:
    uint64_t restore_ns_ = 0;  // the slice to give back, 0 when nothing was changed
};

// The slice the scheduler gives the calling thread, 0 when it cannot be read.
uint64_t scheduler_slice_ns();

}  // namespace sornak
