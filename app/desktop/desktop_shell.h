// The shell the application logic talks to, over the running program's windows and state.
#pragma once

#include "bridge.h"
#include "engine/loader.h"
#include "key_sources.h"
#include "shell/shell.h"
#include "spike.h"

namespace quorvel {

class DesktopShell : public Shell {
  public:
    DesktopShell(Spike & spike, Bridge & bridge, EngineLoader & loader)
        : spike_(spike), bridge_(bridge), loader_(loader) {}

    // The key sources, once they exist; until then hot-key and hold-key changes are refused and dropped.
    void set_keys(KeySources & keys) { keys_ = &keys; }

    Status emit_event(std::string_view name, const Json & payload) override;
    Result<FunctionKey> current_hotkey() override;
    Status reregister_hotkey(FunctionKey key) override;
    void store_hold_keys(const std::vector<std::string> & names) override;
    void restart_engine_load() override;
    Result<std::string> history_query() override;

  private:
    Spike & spike_;
    Bridge & bridge_;
    EngineLoader & loader_;
    KeySources * keys_ = nullptr;
};

}  // namespace quorvel
