#include "backend/spin_throttle.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend/openmp_runtime.h"
#include "backend/thread_budget.h"
#include "backend/threads.h"
#include "core/switches.h"

namespace sornak {
namespace {

// More threads than libgomp could have counted processors when it started, whatever the
// affinity mask was then.
unsigned parked_team_size() {
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    return static_cast<unsigned>(std::max<long>({configured, hardware_threads(), 1}) + 1);
}

void arrive(void *) {}

constexpr int kContendedReadings = 3;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Throttle {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread holder;
    uint64_t generation = 0;  // of the latest team held
    uint64_t parked = 0;      // the latest generation whose team is in place
    uint64_t released = 0;    // the latest generation let go
    std::atomic<bool> held{false};
    std::atomic<int64_t> last_sample_ms{0};
    std::atomic<int64_t> last_contended_ms{0};  // the latest run start or reading that found the machine busy
    std::atomic<int> streak{0};
    std::atomic<int> hardware{0};
    std::atomic<int> team{0};  // the current run's thread count
};

// Never destroyed: a held team may outlive main, and libgomp tears its teams down by itself.
Throttle & throttle() {
    static Throttle * t = new Throttle;
    return *t;
}

// Returns once the team is in place, so that the waits that follow are short.
void hold(Throttle & t) {
    const GompParallel parallel = gomp_parallel();
    if (!parallel) return;
    std::unique_lock lock(t.mutex);
    if (t.holder.joinable()) return;
    const uint64_t generation = ++t.generation;
    const unsigned team = parked_team_size();
    try {
        // The team's threads park in the runtime's pool when the region ends; its master waits
        // here, since the pool lives as long as the thread that made it.
        t.holder = std::thread([&t, parallel, team, generation] {
            parallel(&arrive, nullptr, team, 0);
            std::unique_lock wait(t.mutex);
            t.parked = generation;
            t.wake.notify_all();
            t.wake.wait(wait, [&t, generation] { return t.released >= generation; });
        });
    } catch (const std::system_error &) {
        return;  // no thread to hold the team: the spin stays as it is
    }
    t.wake.wait(lock, [&t, generation] { return t.parked >= generation; });
    t.held.store(true, std::memory_order_relaxed);
}

void let_go(Throttle & t) {
    std::thread holder;
    {
        std::lock_guard lock(t.mutex);
        if (!t.holder.joinable()) return;
        t.released = t.generation;
        holder = std::move(t.holder);
        t.held.store(false, std::memory_order_relaxed);
    }
    t.wake.notify_all();
    holder.join();  // its pool's threads have ended when the holder has
}

bool switched_off() {
    static const bool off = env_truthy("SORNAK_SPIN_THROTTLE_OFF");
    return off;
}

}  // namespace

bool spin_throttle_available() { return !switched_off() && gomp_parallel() != nullptr; }

bool spin_throttled() { return throttle().held.load(std::memory_order_relaxed); }

void throttle_spin_for_run(int team, int free, int hardware) {
    Throttle & t = throttle();
    t.hardware.store(std::max(1, hardware), std::memory_order_relaxed);
    t.team.store(team, std::memory_order_relaxed);
    t.streak.store(0, std::memory_order_relaxed);
    if (!spin_throttle_available()) return;
    if (team_outnumbers_free(team, free, hardware)) {
        t.last_contended_ms.store(now_ms(), std::memory_order_relaxed);
        hold(t);
    } else if (now_ms() - t.last_contended_ms.load(std::memory_order_relaxed) >= kQuietBeforeLetGoMs) {
        let_go(t);
    }
}

void sample_spin_contention() {
    Throttle & t = throttle();
    const int64_t now = now_ms();
    int64_t last = t.last_sample_ms.load(std::memory_order_relaxed);
    if (now - last < kSpinSampleMs) return;
    if (!t.last_sample_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    if (!spin_throttle_available()) return;
    int hardware = t.hardware.load(std::memory_order_relaxed);
    if (hardware < 1) hardware = hardware_threads();
    // The machine-wide count holds this process's own threads too. While the team computes, its
    // threads are all runnable (at work, or spinning at a barrier), so the count less the team is a
    // first guess at the other tasks; team threads asleep make it quieter, never busier. Only a
    // guess that finds contention is checked by counting the own running threads: that reads a
    // file per thread, a fraction of a millisecond while the team waits, which a quiet machine with
    // every processor in the team would otherwise pay at every reading. Own threads fall asleep and
    // wake while they are counted: the other tasks are the fewer of two machine-wide counts less
    // the more of the own counts around them. Held, the guess alone keeps the team held.
    const int team = t.team.load(std::memory_order_relaxed);
    const bool held = t.held.load(std::memory_order_relaxed);
    const int runnable = running_task_count("/proc/loadavg");
    const int guess = runnable <= hardware ? 0 : std::max(0, runnable - team);
    bool contended = team_outnumbers_free(team, hardware - guess, hardware);
    if (contended && !held) {
        const int own = running_thread_count("/proc/self/task");
        const int runnable_again = running_task_count("/proc/loadavg");
        const int own_again = running_thread_count("/proc/self/task");
        const int counted = std::max(0, std::min(runnable, runnable_again) - std::max(own, own_again));
        contended = team_outnumbers_free(team, hardware - counted, hardware);
    }
    if (!contended) {
        t.streak.store(0, std::memory_order_relaxed);
        return;
    }
    // A task that runs for a moment is no load; three readings in a row are.
    if (t.streak.fetch_add(1, std::memory_order_relaxed) + 1 < kContendedReadings) return;
    t.last_contended_ms.store(now, std::memory_order_relaxed);
    if (!held) hold(t);
}

void release_spin_throttle() { let_go(throttle()); }

}  // namespace sornak
