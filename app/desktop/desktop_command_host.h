// What the commands reach of the running program: its windows, the clipboard and injection
// through the desktop's input system, the probe, the history search text and the hot key.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "bridge.h"
#include "commands/command_host.h"
#include "inject/inject_method.h"
#include "inject/input_system.h"
#include "inject/probe.h"
#include "spike.h"

namespace quorvel {

// Probe steps reach every window.
class BridgeProbeEvents final : public ProbeEvents {
  public:
    explicit BridgeProbeEvents(Bridge & bridge) : bridge_(bridge) {}
    void emit(std::string_view name, const Json & payload) override {
        bridge_.emit(name, payload, EventTarget::every_window);
    }

  private:
    Bridge & bridge_;
};

class DesktopCommandHost final : public CommandHost {
  public:
    struct Windows {
        GtkWidget * main = nullptr;
        GtkWidget * bar = nullptr;
    };

    // `release_hotkey` frees the registered hot key and clears its flag; every object must live
    // as long as the process (the paste-again and probe threads use them).
    DesktopCommandHost(Spike & spike, InputSystem & input, Guarded<InjectMethod> & method, Bridge & bridge,
                       std::function<Status()> release_hotkey, std::function<InputPaths()> input_paths)
        : spike_(spike),
          input_(input),
          method_(method),
          probe_events_(bridge),
          release_hotkey_(std::move(release_hotkey)),
          input_paths_(std::move(input_paths)) {}

    // Main thread, once the windows exist.
    void set_windows(Windows windows) { windows_ = windows; }

    bool has_window(std::string_view label) override;
    void minimize_window(std::string_view label) override;
    Status clipboard_set(const std::string & text) override;
    Result<std::string> clipboard_read() override;
    Status store_method(std::string_view method_id) override;
    Result<std::string> current_method() override;
    void start_paste_again(const std::string & text, const std::string & method_id) override;
    void start_probe(uint64_t delay_secs) override;
    Status store_history_query(const std::string & query) override;
    Status release_hotkey() override;
    InputPaths input_paths() override { return input_paths_(); }

  private:
    GtkWidget * window(std::string_view label) const;

    Spike & spike_;
    InputSystem & input_;
    Guarded<InjectMethod> & method_;
    BridgeProbeEvents probe_events_;
    std::function<Status()> release_hotkey_;
    std::function<InputPaths()> input_paths_;
    Windows windows_;  // main thread only
};

}  // namespace quorvel
