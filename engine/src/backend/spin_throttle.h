// How long the compute threads spin while they wait. ggml's CPU back end runs its threads on the
// OpenMP runtime (libgomp), whose waiting threads spin for milliseconds before they sleep: at the
// end of every operation for the last of them, between graphs for the next. On a quiet machine
// that spin is what makes the thousands of barriers of a run cheap. On a busy one the spinning
// threads keep the processors that the thread they wait for needs, and a run can take a hundred
// times as long.
//
// libgomp reads its spin once per process, but shortens it by itself (to a hundred pauses, or
// less when GOMP_SPINCOUNT says less) whenever it manages more threads than the processors it
// started with. The throttle uses that: while the machine is busy it keeps a parked team of that
// many threads (asleep, they cost nothing), and lets it go when a run starts on a machine that
// has been quiet for a while. Letting it go and holding it again on every other run costs a busy
// run about a third of its time, and a machine busy a moment ago is mostly busy again.
#pragma once

namespace sornak {

// True when the compute threads run on libgomp, so that the throttle works, and
// SORNAK_SPIN_THROTTLE_OFF is not set.
bool spin_throttle_available();

// True while the parked team is held.
bool spin_throttled();

// At the start of a run, its thread count decided: throttle when its `team` threads outnumber the
// `free` processors (team_outnumbers_free), else let the throttle go once no run start or reading
// has found the machine busy for kQuietBeforeLetGoMs. `hardware` is the machine's processor count,
// which the readings during the run are taken against.
void throttle_spin_for_run(int team, int free, int hardware);
inline constexpr int kQuietBeforeLetGoMs = 2000;

// Called between the operations of every computation (cheap: at most one reading every
// kSpinSampleMs): throttles after three readings in a row in which the run's team outnumbers the
// processors that other programs' runnable tasks leave free, which is load arriving in the middle
// of a run; while throttled, such readings keep the throttle from being let go.
void sample_spin_contention();
inline constexpr int kSpinSampleMs = 10;

// Waiting threads hold processors others need: `team` threads with `free` processors of
// `hardware`. One runnable task more than the free processors (one in eight, on a large machine)
// is most likely a passing command and no contention; a build or another computation brings
// several.
constexpr int contention_margin(int hardware) { return hardware / 8 > 1 ? hardware / 8 : 1; }
constexpr bool team_outnumbers_free(int team, int free, int hardware) {
    return team > 1 && team > free + contention_margin(hardware);
}

// Test seam: lets the throttle go whatever the machine does.
void release_spin_throttle();

}  // namespace sornak
