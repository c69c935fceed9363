#include "key_sources.h"

#include "main_thread.h"
#include "util/log.h"

namespace quorvel {

void KeySources::Listener::run(void (HoldLifecycle::*entry)()) {
    if (!on_main_) return (holds_.*entry)();
    run_on_main([&holds = holds_, entry] { (holds.*entry)(); });
}

void KeySources::Listener::key_down() { run(&HoldLifecycle::on_key_down); }
void KeySources::Listener::key_up() { run(&HoldLifecycle::on_key_up); }
void KeySources::Listener::hold_cancelled() { run(&HoldLifecycle::abort_hold); }

KeySources::KeySources(HoldLifecycle & holds)
    : holds_(holds),
      hotkey_listener_(holds, true),
      modifier_listener_(holds, false),
      modifier_hold_(
          modifier_keys_, capture_armed_, [&holds] { return holds.toggle_mode(); }, modifier_listener_) {
    auto grab = X11HotkeyGrab::open(function_key_);
    if (grab) {
        grab_ = std::move(*grab);
    } else {
        log_line("[hotkey] " + grab.error());
        no_grab_ = std::make_unique<NoShortcuts>(grab.error());
    }
}

GlobalShortcuts & KeySources::shortcuts() {
    if (grab_) return *grab_;
    return *no_grab_;
}

void KeySources::forget_held() {
    function_key_.reset();
    holds_.clear_held();
}

void KeySources::start_modifier_tap() {
    // Its failure is logged by the listener; the function key works without it.
    if (auto tap = X11ModifierKeys::start(modifier_hold_)) modifier_tap_ = std::move(*tap);
}

}  // namespace quorvel
