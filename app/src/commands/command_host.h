// What the commands need of the running program beyond the shell: its windows, the clipboard,
// text injection, the injection probe, the history search text and the hot key's release. The
// desktop implements it; tests implement it with a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel {

// How the hot key and typing reach the desktop, as the platform layer chose them: "x11",
// "portal" (the desktop's own interface) or "x11-refused" (the desktop offered it and refused).
// The hold keys always go through X11; outside a Wayland session X11 reaches every window.
struct InputPaths {
    bool wayland = false;
    std::string hotkey = "x11";
    std::string typing = "x11";
};

class CommandHost {
  public:
    virtual ~CommandHost() = default;

    // Whether a window with this label ("main", "bar") exists.
    virtual bool has_window(std::string_view label) = 0;
    // Asks the window to minimise; a refusal is not reported.
    virtual void minimize_window(std::string_view label) = 0;

    // Sets the clipboard's text; fails with the clipboard's own error text.
    virtual Status clipboard_set(const std::string & text) = 0;
    // The clipboard's text, or the error text of the clipboard read.
    virtual Result<std::string> clipboard_read() = 0;

    // The injection method id every later dictation and paste-again uses; fails with kPoisonedLock.
    virtual Status store_method(std::string_view method_id) = 0;
    virtual Result<std::string> current_method() = 0;
    // Starts pasting `text` again by `method_id` on a new thread and returns at once.
    virtual void start_paste_again(const std::string & text, const std::string & method_id) = 0;
    // Starts the injection probe on a new thread after `delay_secs` and returns at once.
    virtual void start_probe(uint64_t delay_secs) = 0;

    // Replaces the history search text, kept as typed; fails with kPoisonedLock.
    virtual Status store_history_query(const std::string & query) = 0;

    // Unregisters the hot key when it is registered and clears its registered flag, ignoring a
    // refusal; fails with kPoisonedLock.
    virtual Status release_hotkey() = 0;

    virtual InputPaths input_paths() = 0;
};

// Runs work away from the caller's thread, so a slow command does not hold up the next call.
class TaskRunner {
  public:
    virtual ~TaskRunner() = default;
    virtual void run(std::function<void()> task) = 0;
};

}  // namespace quorvel
