// How the compute threads wait when the environment chose it. libgomp reads GOMP_SPINCOUNT and
// OMP_WAIT_POLICY once, when it is loaded with ggml; unset, its threads spin for milliseconds
// before they sleep, and the engine shortens that spin itself while the machine is busy
// (spin_throttle.h).
#pragma once

namespace sornak {

// Spins up to this count give the processor back soon (a third of a millisecond).
inline constexpr long long kShortSpinLimit = 10000;

// True when OpenMP threads under these variables (either may be null) give their processor back
// soon: GOMP_SPINCOUNT at most kShortSpinLimit (it decides when set, as for libgomp), else
// OMP_WAIT_POLICY "passive". libgomp's default spins 300,000 times.
bool compute_waits_short(const char * spin_count, const char * wait_policy);

// The same for this process's environment.
bool compute_waits_short();

}  // namespace sornak
