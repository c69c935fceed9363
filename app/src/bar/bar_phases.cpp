/*
 * Drives the bar's phase and visibility from several threads. Every phase change passes through
 * set_phase_if, which under the mutex counts a new generation, sends the payload and sets the
 * visibility. Delayed work carries the generation it belongs to and does nothing once that is no
 * longer the current one. A standing error takes the place of idle, and the wait that hides the
 * bar then does not start.
 */
#include "bar/bar_phases.h"

#include <algorithm>
#include <utility>

namespace quorvel {

std::string_view bar_phase_name(BarPhase phase) {
    switch (phase) {
        case BarPhase::Idle:
            return "idle";
        case BarPhase::Recording:
            return "recording";
        case BarPhase::Transcribing:
            return "transcribing";
        case BarPhase::Done:
            return "done";
        case BarPhase::Error:
            return "error";
    }
    return "idle";
}

Json bar_phase_payload(BarPhase phase, const std::optional<std::string> & text) {
    Json payload = Json::object();
    payload["phase"] = bar_phase_name(phase);
    payload["text"] = text ? Json(*text) : Json(nullptr);
    return payload;
}

HudSettings hud_settings(const AppConfig & config) {
    HudSettings hud;
    const auto flag = [&](const char * key, bool & out) {
        const auto it = config.find(key);
        if (it != config.end() && it->is_boolean()) out = it->get<bool>();
    };
    flag("hud", hud.hud);
    flag("hud_idle_visible", hud.idle_visible);
    const auto it = config.find("hud_idle_hide_s");
    if (it != config.end() && it->is_number_unsigned()) hud.idle_hide_s = it->get<uint64_t>();
    return hud;
}

BarPhases::BarPhases(BarWindow & window, Hooks hooks) : window_(window), hooks_(std::move(hooks)) {}

uint64_t BarPhases::set_bar_phase(BarPhase phase, std::optional<std::string> text) {
    // Without an expected generation set_phase_if cannot refuse, so the result always holds a
    // value.
    return set_phase_if(std::nullopt, phase, std::move(text))->generation;
}

std::optional<BarPhases::Shown> BarPhases::set_phase_if(std::optional<uint64_t> expected, BarPhase phase,
                                                        std::optional<std::string> text) {
    // Read before the lock: a file read never holds up the other threads' phases.
    const HudSettings hud = hud_settings(hooks_.config());
    std::lock_guard lock(mutex_);
    if (expected && *expected != generation_) return std::nullopt;
    // Read under the lock: an error that starts to stand while an idle phase is on its way is
    // either seen here or shown after it.
    const std::optional<std::string> standing = hooks_.standing_error();
    // Worked out before the phase is rewritten below, so that callers learn whether idle was
    // really shown.
    const bool idle = phase == BarPhase::Idle && !standing;
    if (phase == BarPhase::Idle && standing) {
        phase = BarPhase::Error;
        text = standing;
    }
    // Compares the text as well: another error shown while one stands does not count, and
    // standing_error_changed leaves it alone.
    standing_shown_ = standing && phase == BarPhase::Error && text == standing;
    const uint64_t generation = ++generation_;
    window_.send_phase(bar_phase_payload(phase, text));
    window_.set_visible(hud.hud && (phase != BarPhase::Idle || hud.idle_visible));
    return Shown{generation, idle};
}

uint64_t BarPhases::bar_generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void BarPhases::spawn_bar_idle_timer(std::chrono::nanoseconds delay, uint64_t generation) {
    hooks_.spawn([this, delay, generation] { bar_idle_timer(delay, generation); });
}

void BarPhases::bar_idle_timer(std::chrono::nanoseconds delay, uint64_t generation) {
    hooks_.clock->sleep_for(delay);
    // If the timer was started for generation 5 and a recording has since made it 6, this changes
    // nothing. Otherwise idle becomes generation 6, and the hiding must wait on that number, not
    // on 5.
    const auto shown = set_phase_if(generation, BarPhase::Idle, std::nullopt);
    if (shown && shown->idle) hide_when_still_idle(shown->generation);
}

void BarPhases::standing_error_changed() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!standing_shown_) return;
        // Only the number is taken here, as set_phase_if locks the same non-recursive mutex. A
        // phase set in the gap makes the numbers differ and wins.
        generation = generation_;
    }
    const auto shown = set_phase_if(generation, BarPhase::Idle, std::nullopt);
    // Hiding sleeps first, so it gets its own thread and the caller is not held up.
    if (shown && shown->idle) hooks_.spawn([this, g = shown->generation] { hide_when_still_idle(g); });
}

void BarPhases::hide_when_still_idle(uint64_t generation) {
    const uint64_t hide_after = hud_settings(hooks_.config()).idle_hide_s;
    if (hide_after == 0) return;
    // A delay past what a clock can count (centuries) is waited as the longest one it can.
    constexpr uint64_t kLongest = 9'000'000'000;
    // The cap is 9.0e18 ns, just under the 9.22e18 a signed 64-bit count holds. The mutex is not
    // held while sleeping.
    hooks_.clock->sleep_for(std::chrono::seconds(std::min(hide_after, kLongest)));
    std::lock_guard lock(mutex_);
    // Checked and hidden under one lock, so a newer phase cannot be hidden by an old wait.
    if (generation_ == generation) window_.set_visible(false);
}

}  // namespace quorvel
