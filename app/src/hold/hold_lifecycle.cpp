#include "hold/hold_lifecycle.h"

#include <memory>
#include <utility>

#include "hold/dictation_worker.h"
#include "hold/hold_events.h"

namespace quorvel {
namespace {

// The body of a cancelled hold's thread: the audio is dropped, the bar goes back to idle.
void cancel_hold(DictationApp & app, CaptureReply & reply, uint64_t held_ms) {
    (void)await_capture(reply);
    app.bar.spawn_bar_idle_timer(std::chrono::nanoseconds(0), app.bar.bar_generation());
    emit_hold_ended(app.shell, held_ms, true, nullptr, nullptr);
}

}  // namespace

bool HoldLifecycle::toggle_mode() const {
    const AppConfig config = app_.config();
    const auto it = config.find("toggle_mode");
    return it != config.end() && it->is_boolean() && it->get<bool>();
}

HoldState HoldLifecycle::state() const { return hold_.get().value_or(HoldState{}); }

void HoldLifecycle::on_key_down() {
    bool pressed = false, recording = false;
    hold_.update([&](HoldState & hold) {
        if (hold.held) return;  // the key repeats while it is down
        hold.held = pressed = true;
        recording = hold.start.has_value();
    });
    if (!pressed) return;
    const bool toggle = toggle_mode();
    if (recording) {
        // In hold mode the press is swallowed and its release finishes the recording.
        if (toggle) finish_hold();
        return;
    }
    bool started = false;
    hold_.update([&](HoldState & hold) {
        if (hold.start) return;  // the other key source was first
        hold.start = app_.clock.now();
        app_.capture.start();
        started = true;
    });
    if (!started) return;
    app_.bar.set_bar_phase(BarPhase::Recording);
    emit_hold_started(app_.shell);
}

void HoldLifecycle::on_key_up() {
    bool released = false;
    hold_.update([&](HoldState & hold) {
        if (!hold.held) return;
        hold.held = false;
        released = true;
    });
    if (!released || toggle_mode()) return;
    finish_hold();
}

std::optional<CaptureReply> HoldLifecycle::take_recording(bool release_key,
                                                          std::chrono::steady_clock::time_point & start) {
    std::optional<CaptureReply> reply;
    hold_.update([&](HoldState & hold) {
        if (release_key) hold.held = false;
        if (!hold.start) return;
        start = *std::exchange(hold.start, std::nullopt);
        // Sent while the hold is taken, so no Start of a later hold can get ahead of it.
        reply = app_.capture.stop();
    });
    return reply;
}

void HoldLifecycle::finish_hold() {
    std::chrono::steady_clock::time_point start;
    auto reply = take_recording(false, start);
    if (!reply) return;
    const uint64_t held_ms = whole_ms_since(app_.clock, start);
    const InjectMethod method = app_.method.get().value_or(InjectMethod::TypeText);
    auto shared = std::make_shared<CaptureReply>(std::move(*reply));
    app_.spawn([&app = app_, shared, held_ms, method] { dictation_worker(app, std::move(*shared), held_ms, method); });
}

void HoldLifecycle::abort_hold() {
    std::chrono::steady_clock::time_point start;
    auto reply = take_recording(true, start);
    if (!reply) return;
    const uint64_t held_ms = whole_ms_since(app_.clock, start);
    auto shared = std::make_shared<CaptureReply>(std::move(*reply));
    app_.spawn([&app = app_, shared, held_ms] { cancel_hold(app, *shared, held_ms); });
}

void HoldLifecycle::clear_held() {
    hold_.update([](HoldState & hold) { hold.held = false; });
}

}  // namespace quorvel
