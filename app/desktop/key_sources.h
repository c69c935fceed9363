// The two hold-key sources, wired to the hold lifecycle: the function hot key and the modifier hold
// keys, each by the path the session offers (the platform layer chooses). The hot key's presses
// are handled on the event loop's thread; the modifier keys' on their own listener thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hold/hold_lifecycle.h"
#include "hotkey/function_key_hold.h"
#include "hotkey/hold_key_listener.h"
#include "hotkey/hotkey_registration.h"
#include "hotkey/modifier_hold.h"
#include "input_path.h"
#include "session_keys.h"

namespace quorvel {

class KeySources {
  public:
    // Kept for the life of the program; `holds` too. Connects to the desktop (after gtk_init).
    KeySources(HoldLifecycle & holds, const session::SessionKind & session);
    KeySources(const KeySources &) = delete;
    KeySources & operator=(const KeySources &) = delete;

    // The global-shortcut facility; one that refuses every key when there is none.
    GlobalShortcuts & shortcuts() { return *hotkey_; }
    // How the hot key reaches the desktop, and whether the session is Wayland.
    std::string hotkey_path() { return hotkey_->state(); }
    bool wayland() const { return hotkey_->wayland(); }
    // A hot-key change let go of the key that was down.
    void forget_held();
    void store_hold_keys(const std::vector<std::string> & names) { modifier_keys_.store(names); }
    // Starts listening to the modifier keys; once.
    void start_modifier_tap();
    // Set while a page captures a new hot key: the keys then start no hold.
    std::atomic<bool> & capture_armed() { return capture_armed_; }

  private:
    // Hands each key source's calls to the hold lifecycle, on the event loop's thread when asked.
    class Listener final : public HoldKeyListener {
      public:
        Listener(HoldLifecycle & holds, bool on_main) : holds_(holds), on_main_(on_main) {}
        void key_down() override;
        void key_up() override;
        void hold_cancelled() override;

      private:
        void run(void (HoldLifecycle::*entry)());
        HoldLifecycle & holds_;
        bool on_main_;
    };

    HoldLifecycle & holds_;
    Listener hotkey_listener_;
    Listener modifier_listener_;
    FunctionKeyHold function_key_{hotkey_listener_};
    ModifierKeyList modifier_keys_;
    std::atomic<bool> capture_armed_{false};
    ModifierHoldKeys modifier_hold_;
    session::SessionKind session_;
    std::unique_ptr<session::SessionHotkey> hotkey_;
    std::unique_ptr<session::SessionHoldKeys> modifier_tap_;
};

}  // namespace quorvel
