// A dictation is one hold: a hold key goes down, the user speaks, the key goes up (or, in toggle
// mode, a second press ends it). Every key source calls in here; a finished hold is handed to a
// dictation worker of its own, a spoiled one is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "hold/dictation_app.h"
#include "util/guarded.h"

namespace quorvel {

struct HoldState {
    // When the recording started; a hold is recording exactly while it is set.
    std::optional<std::chrono::steady_clock::time_point> start;
    bool held = false;  // a hold key is down
};

// Kept for the life of the program: its workers refer to the application it was given.
class HoldLifecycle {
  public:
    explicit HoldLifecycle(DictationApp & app) : app_(app) {}
    HoldLifecycle(const HoldLifecycle &) = delete;
    HoldLifecycle & operator=(const HoldLifecycle &) = delete;

    void on_key_down();
    void on_key_up();
    // Ends the recording and starts its worker; nothing when no recording runs.
    void finish_hold();
    // Ends the recording without transcribing it (a modifier hold spoiled by a chord).
    void abort_hold();
    // A hot-key change let go of the key that was down; the recording goes on.
    void clear_held();

    HoldState state() const;

    // "toggle_mode" of a fresh configuration snapshot: true only when it is the value true.
    bool toggle_mode() const;

  private:
    // Takes the recording and sends its Stop in one step; nothing when none runs.
    std::optional<CaptureReply> take_recording(bool release_key, std::chrono::steady_clock::time_point & start);

    DictationApp & app_;
    Guarded<HoldState> hold_;
};

}  // namespace quorvel
