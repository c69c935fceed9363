// The phase the bar shows, the generation counter that tells a delayed return to "idle" whether
// something happened meanwhile, and the settings that decide whether the bar is visible.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bar/bar_window.h"
#include "config/config_file.h"
#include "config/defaults.h"
#include "util/json.h"
#include "util/monotonic_clock.h"
#include "util/threads.h"

namespace quorvel {

enum class BarPhase { Idle, Recording, Transcribing, Done, Error };

std::string_view bar_phase_name(BarPhase phase);

// {"phase", "text" (or null)}.
Json bar_phase_payload(BarPhase phase, const std::optional<std::string> & text);

struct HudSettings {
    bool hud = true;           // false hides the bar in every phase
    bool idle_visible = true;  // false hides it while idle
    uint64_t idle_hide_s = 8;  // seconds in idle before it hides; 0 never hides it
};

// "hud" and "hud_idle_visible" when booleans, "hud_idle_hide_s" when a non-negative integer;
// the defaults otherwise.
HudSettings hud_settings(const AppConfig & config);

// Starts a function on a detached thread of its own; a thread that cannot start ends the program.
using ThreadStarter = std::function<void(std::function<void()>)>;

// How long a result or a failure stays on the bar before it returns to idle.
inline constexpr std::chrono::nanoseconds kResultShownFor = std::chrono::seconds(2) + std::chrono::milliseconds(200);

// Callable from any thread. Kept for the life of the program: idle timers refer to it.
class BarPhases {
  public:
    struct Hooks {
        std::function<AppConfig()> config = config_snapshot;
        MonotonicClock * clock = &monotonic_clock();
        ThreadStarter spawn = spawn_detached;
        // A failure that keeps dictation off until it is mended (a failed engine load): while it
        // holds, the bar shows it as "error" wherever it would go back to idle, and never hides.
        std::function<std::optional<std::string>()> standing_error = [] { return std::nullopt; };
    };

    BarPhases(BarWindow & window, Hooks hooks);
    BarPhases(const BarPhases &) = delete;
    BarPhases & operator=(const BarPhases &) = delete;

    // Counts a new generation and shows the phase; answers the generation.
    uint64_t set_bar_phase(BarPhase phase, std::optional<std::string> text = std::nullopt);

    uint64_t bar_generation() const;

    // Returns the bar to idle after `delay` unless another phase was set meanwhile, and hides it
    // "hud_idle_hide_s" later unless another phase was set by then; on a thread of its own.
    void spawn_bar_idle_timer(std::chrono::nanoseconds delay, uint64_t generation);

    // The idle timer's body, on the calling thread.
    void bar_idle_timer(std::chrono::nanoseconds delay, uint64_t generation);

    // The standing error may have ended: a bar still showing it goes back to idle, and hides as
    // an idle bar does.
    void standing_error_changed();

  private:
    struct Shown {
        uint64_t generation;
        bool idle;  // false when a standing error took the idle phase's place
    };

    // The test of the generation and what follows are one step, so that a phase set by another
    // thread in between is never overtaken.
    std::optional<Shown> set_phase_if(std::optional<uint64_t> expected, BarPhase phase,
                                      std::optional<std::string> text);
    // Hides the bar "hud_idle_hide_s" after the idle phase of `generation` unless another came.
    void hide_when_still_idle(uint64_t generation);

    BarWindow & window_;
    Hooks hooks_;
    mutable std::mutex mutex_;
    uint64_t generation_ = 0;
    bool standing_shown_ = false;  // the bar shows the standing error
};

}  // namespace quorvel
