// Typing through the desktop's remote desktop portal: a session with a keyboard, granted once
// through the desktop's own dialog and kept for the life of the program (the restore token the
// desktop hands back lets later starts skip the dialog), whose keys travel over the EI protocol.
// When the desktop ends a granted session (its portal restarts, the user stops it), a new one is
// asked for once in the program's life, so that a desktop that keeps ending them cannot bring up
// dialog after dialog. Every libei call happens on the portal's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "inject/input_system.h"
#include "keymap_keys.h"
#include "portal_request.h"
#include "portal_thread.h"

struct ei;
struct ei_device;
struct ei_seat;

namespace quorvel::portal {

class RemoteInput {
  public:
    struct Hooks {
        // The token a previous start was given, if any; and the keeping of a new one.
        std::function<std::optional<std::string>()> load_token;
        std::function<void(const std::string &)> save_token;
        // The desktop refused (or could not give) remote input, at start or when asked again, with
        // the reason; on the portal's thread.
        std::function<void(const std::string &)> refused;
        // A granted session ended after the one renewal, with the reason; on the portal's thread.
        std::function<void(const std::string &)> ended;
    };

    static Result<std::unique_ptr<RemoteInput>> start(BusPtr bus, Hooks hooks);
    ~RemoteInput();
    RemoteInput(const RemoteInput &) = delete;
    RemoteInput & operator=(const RemoteInput &) = delete;

    // A synthesiser on the session's keyboard, or why there is none yet (or any more).
    Result<std::unique_ptr<Keyboard>> open_keyboard();
    // Whether the desktop reports Shift, Control, Alt or Super down.
    bool modifiers_held();
    // The desktop has given a keyboard that takes keys.
    bool ready();

  private:
    class EiKeyboard;
    RemoteInput(BusPtr bus, Hooks hooks);

    void connect();
    void refuse(const std::string & what, const std::string & reason);
    Status open_session();
    Status connect_eis();
    // Handles what the desktop sent; false once it disconnected.
    bool dispatch();
    void drop_device();
    // Lets go of the EI connection and the portal's session.
    void drop_connection();
    // The desktop ended a granted session.
    void end(const std::string & reason);

    // On the portal's thread, with a keyboard open.
    Status send_key(uint32_t key, bool press);
    Status send_strokes(const std::vector<KeyStroke> & strokes);
    void flush();
    void close_keyboard();

    BusPtr bus_;
    Hooks hooks_;
    std::string session_;
    guint closed_subscription_ = 0;
    struct ei * ei_ = nullptr;
    GSource * ei_source_ = nullptr;
    ei_seat * seat_ = nullptr;
    ei_device * device_ = nullptr;
    std::optional<KeymapKeys> keymap_;
    bool resumed_ = false;
    uint32_t modifiers_ = 0;
    uint32_t group_ = 0;
    uint32_t sequence_ = 0;
    bool emulating_ = false;
    std::set<uint32_t> held_;
    uint64_t pongs_ = 0;
    bool live_ = false;     // a granted session that has not ended
    bool renewed_ = false;  // the one renewal has been asked for
    std::string not_ready_ = "the desktop has not granted remote input yet";
    PortalThread thread_;  // last: stopped first
};

}  // namespace quorvel::portal
