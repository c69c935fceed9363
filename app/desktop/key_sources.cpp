/*
 * Feeds two key sources into one hold lifecycle. The hot key's listener goes through run_on_main,
 * while the modifier listener calls the lifecycle directly on whichever thread reports the key.
 */
#include "key_sources.h"

#include "main_thread.h"

namespace quorvel {

void KeySources::Listener::run(void (HoldLifecycle::*entry)()) {
    if (!on_main_) return (holds_.*entry)();
    // The task may run after this call returns, so it refers to the lifecycle itself and not to
    // the listener.
    run_on_main([&holds = holds_, entry] { (holds.*entry)(); });
}

void KeySources::Listener::key_down() { run(&HoldLifecycle::on_key_down); }
void KeySources::Listener::key_up() { run(&HoldLifecycle::on_key_up); }
void KeySources::Listener::hold_cancelled() { run(&HoldLifecycle::abort_hold); }

KeySources::KeySources(HoldLifecycle & holds, const session::SessionKind & session)
    : holds_(holds),
      hotkey_listener_(holds, true),
      modifier_listener_(holds, false),
      modifier_hold_(
          modifier_keys_, capture_armed_, [&holds] { return holds.toggle_mode(); }, modifier_listener_),
      session_(session),
      hotkey_(session::SessionHotkey::open(function_key_, session)) {}

void KeySources::forget_held() {
    function_key_.reset();
    holds_.clear_held();
}

void KeySources::start_modifier_tap() {
    // A repeated call keeps the tap that is already there.
    if (!modifier_tap_) modifier_tap_ = std::make_unique<session::SessionHoldKeys>(modifier_hold_, session_);
}

}  // namespace quorvel
