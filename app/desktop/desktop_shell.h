// The shell the application logic talks to, over the running program's windows and state.
#pragma once

#include <gtk/gtk.h>

#include <mutex>
#include <vector>

#include "bridge.h"
#include "engine/loader.h"
#include "shell/shell.h"
#include "spike.h"

namespace quorvel {

class DesktopShell : public Shell {
  public:
    DesktopShell(Spike & spike, Bridge & bridge, EngineLoader & loader)
        : spike_(spike), bridge_(bridge), loader_(loader) {}

    Status emit_event(std::string_view name, const AppConfig & payload) override;
    Result<FunctionKey> current_hotkey() override;
    Status reregister_hotkey(FunctionKey key) override;
    void store_hold_keys(const std::vector<std::string> & names) override;
    void restart_engine_load() override;
    Result<std::string> history_query() override;

    // The bar window, once it exists (main thread).
    void set_bar(GtkWidget * bar) { bar_ = bar; }
    // Sends an event to the bar's page only; any thread.
    void emit_to_bar(std::string_view name, const AppConfig & payload);
    // Shows the bar without giving it focus, or hides it; any thread.
    void show_bar(bool visible);

    // What was asked of the key sources, until they exist: the last hot key asked for and the
    // hold keys installed.
    std::vector<FunctionKey> hotkey_requests() const;
    std::vector<std::string> hold_keys() const;

  private:
    Spike & spike_;
    Bridge & bridge_;
    EngineLoader & loader_;
    GtkWidget * bar_ = nullptr;  // main thread only

    mutable std::mutex keys_mutex_;
    std::vector<FunctionKey> hotkey_requests_;
    std::vector<std::string> hold_keys_;
};

}  // namespace quorvel
