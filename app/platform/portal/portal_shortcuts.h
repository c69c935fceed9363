// The function hot key through the desktop's global shortcuts portal: one shortcut whose preferred
// trigger is the key, bound once through the desktop's own dialog (the desktop remembers it, so a
// later start finds it bound and asks nothing), and whose Activated and Deactivated signals are
// the key's press and release.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hotkey/function_key_hold.h"
#include "hotkey/hotkey_registration.h"
#include "portal_request.h"
#include "portal_thread.h"

namespace quorvel::portal {

class PortalShortcuts final : public GlobalShortcuts {
  public:
    // Runs on the portal's thread when the desktop refuses `key` (or the whole session) with the
    // reason; the caller then takes the key elsewhere.
    using Refused = std::function<void(FunctionKey key, const std::string & reason)>;

    // Opens a session on `bus`; presses and releases go to `hold` on the portal's thread. Both
    // must outlive it.
    static Result<std::unique_ptr<PortalShortcuts>> start(BusPtr bus, FunctionKeyHold & hold, Refused refused);
    ~PortalShortcuts() override;

    // Hands the key to the desktop and returns at once: when the desktop already holds the
    // shortcut it works at once, else the desktop asks the user first; a refusal goes to `refused`.
    Status register_key(FunctionKey key) override;
    // The shortcut stays bound in the desktop; its signals are ignored until the next register.
    Status unregister_key(FunctionKey key) override;

    // The shortcut id for a key: a key changed in the settings is a new shortcut for the desktop.
    static std::string shortcut_id(FunctionKey key);

  private:
    PortalShortcuts(BusPtr bus, FunctionKeyHold & hold, Refused refused);
    void open_session();
    // Binds the last key asked for; one at a time, since a wait for the desktop turns the thread's
    // context and could start the next one inside it.
    void bind_pending();
    void bind(FunctionKey key);
    void on_signal(const char * member, GVariant * params);

    BusPtr bus_;
    FunctionKeyHold & hold_;
    Refused refused_;
    std::string session_;     // the portal thread's
    std::string no_session_;  // the portal thread's: why the desktop gave no session
    std::string bound_id_;    // the portal thread's: the shortcut the desktop fires for us
    guint subscription_ = 0;
    std::optional<FunctionKey> pending_;  // the portal thread's
    bool busy_ = true;                    // the portal thread's: the session is opening or a key binding
    std::mutex mutex_;
    std::optional<FunctionKey> wanted_;        // the registered key, under mutex_
    std::optional<std::string> listening_id_;  // its shortcut once bound, under mutex_
    PortalThread thread_;                      // last: stopped first
};

}  // namespace quorvel::portal
