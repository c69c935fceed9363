/*
 * Notices sleep from jumps of the wall clock: a thread waits in short steps, compares successive
 * readings and runs the engine on noise after a long gap.
 */
#include "engine/wake_watcher.h"

#include <format>
#include <thread>

#include "engine/warm_up.h"
#include "util/log.h"
#include "util/threads.h"

namespace quorvel {

// The wall clock moves on while the computer sleeps; a steady clock may stand still then and hide
// the gap.
std::chrono::system_clock::time_point SystemWakeClock::now() { return std::chrono::system_clock::now(); }

void SystemWakeClock::sleep(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

WakeWatcher::WakeWatcher(EngineState & state, WakeClock & clock) : state_(state), clock_(clock), last_(clock.now()) {}

void WakeWatcher::step() {
    using namespace std::chrono_literals;
    clock_.sleep(10s);
    const auto now = clock_.now();
    // A clock that was set back gives a gap of zero, not a negative one.
    const auto gap = now > last_ ? now - last_ : std::chrono::system_clock::duration::zero();
    // Stored before the early returns, so a gap passed over during a load is not seen again in the
    // next step.
    last_ = now;
    if (gap <= 30s || state_.loading) return;
    // The shared_ptr keeps this engine alive through the warm-up even if a loader replaces it
    // meanwhile.
    std::shared_ptr<Engine> engine = current_engine(state_);
    if (!engine) return;
    log_line(std::format("[engine] awake after {}s; re-warming",
                         std::chrono::duration_cast<std::chrono::seconds>(gap).count()));
    const auto warm = warm_up(*engine);
    log_line(warm ? std::format("[engine] wake warmup {}ms", warm->count())
                  : "[engine] wake warmup failed: " + warm.error());
}

void WakeWatcher::run() {
    for (;;) step();
}

void start_wake_watcher(EngineState & state) {
    const Status started = spawn_detached_named("tamsik-wake", [&state] {
        // Lives on the thread's stack, which run() never leaves, so the watcher's reference stays
        // valid.
        SystemWakeClock clock;
        WakeWatcher(state, clock).run();
    });
    if (!started) log_line("[engine] wake watcher did not start: " + started.error());
}

}  // namespace quorvel
