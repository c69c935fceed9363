// How the compute threads wait. ggml's CPU back end runs its threads on the OpenMP runtime
// (libgomp), whose threads spin before they sleep: at the end of every operation for the last of
// them, between graphs for the next. Its default spin lasts milliseconds, so on a busy machine the
// waiting threads keep the processors that the thread they wait for needs, and one thread the
// scheduler takes away stalls all the others for its time slice. libgomp reads how long it spins
// once, when it is loaded with ggml before main, from GOMP_SPINCOUNT or OMP_WAIT_POLICY: a program
// chooses it in its environment before it starts, or restarts itself with it.
#pragma once

namespace sornak {

// The spin the engine's programs start with: a thousand pauses, about 30 µs.
inline constexpr char kShortSpinCount[] = "1000";
// Spins up to this count still give the processor back soon (a third of a millisecond).
inline constexpr long long kShortSpinLimit = 10000;

// True when OpenMP threads under these variables (either may be null) give their processor back
// soon: GOMP_SPINCOUNT at most kShortSpinLimit (it decides when set, as for libgomp), else
// OMP_WAIT_POLICY "passive". libgomp's default spins 300,000 times.
bool compute_waits_short(const char * spin_count, const char * wait_policy);

// The same for this process's environment.
bool compute_waits_short();

// For a program's main, before any thread starts: when the environment chooses no wait (neither
// variable is set), sets GOMP_SPINCOUNT to kShortSpinCount and executes the program again with
// `argv`. Returns only when there was nothing to do or the execution failed; the program then runs
// on with what it has.
void restart_with_short_spin(char ** argv);

}  // namespace sornak
