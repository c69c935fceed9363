/*
 * Opens text injection for the session and hands out one object whose calls go to whichever
 * backend `current_` points at. That is X11 from the start; in a Wayland session open tries the
 * portal and moves the pointer over once the portal side is built. The refused and ended hooks can
 * later move it back through fall_back, a step that `refused_` lets happen once and that is not
 * undone.
 */
#include "session_input.h"

#include "portal_input_system.h"
#include "remote_input.h"
#include "restore_token.h"
#include "util/log.h"

namespace quorvel::session {

std::unique_ptr<SessionInput> SessionInput::open(const SessionKind & session) {
    const bool wayland = is_wayland_session(session);
    std::unique_ptr<SessionInput> input(new SessionInput(wayland));
    // The hooks keep this raw pointer. It stays good when the unique_ptr is handed to the caller,
    // since the object itself does not move.
    SessionInput * self = input.get();
    if (wayland) {
        auto bus = portal::session_bus();
        if (bus &&
            choose_input_path(session, portal::offers_interface(bus->get(), "org.freedesktop.portal.RemoteDesktop")) ==
                InputPath::portal) {
            const auto tokens = portal::RestoreTokenFile::in_data_folder();
            portal::RemoteInput::Hooks hooks;
            hooks.load_token = [tokens]() -> std::optional<std::string> {
                return tokens ? tokens->load() : std::nullopt;
            };
            hooks.save_token = [tokens](const std::string & token) {
                if (!tokens) return;
                // The token itself never reaches the log.
                if (Status saved = tokens->save(token); !saved)
                    log_line("[inject] the desktop's remote input permission could not be kept: " + saved.error());
            };
            hooks.refused = [self](const std::string & reason) {
                self->fall_back(path_log_line(Facility::typing, true, InputPath::x11, reason));
            };
            hooks.ended = [self](const std::string & reason) {
                self->fall_back("[inject] " + reason +
                                " again; typing and pasting reach only X11 windows until the program is started again");
            };
            // Logged before the start, so that a refusal reported during it comes after this line.
            log_line(path_log_line(Facility::typing, wayland, InputPath::portal));
            auto remote = portal::RemoteInput::start(std::move(*bus), std::move(hooks));
            if (remote) {
                self->remote_ = std::move(*remote);
                self->portal_input_ = std::make_unique<portal::PortalInputSystem>(*self->remote_);
                self->current_ = self->portal_input_.get();
                // A refusal that came before the line above already chose X11.
                if (self->refused_) self->current_ = &self->x11_;
                return input;
            }
            self->fall_back(path_log_line(Facility::typing, true, InputPath::x11, remote.error()));
            return input;
        }
    }
    log_line(path_log_line(Facility::typing, wayland, InputPath::x11));
    return input;
}

SessionInput::SessionInput(bool wayland) : wayland_(wayland) {}

// Defined here, where the portal types held by unique_ptr are complete.
SessionInput::~SessionInput() = default;

void SessionInput::fall_back(const std::string & line) {
    // The exchange lets just the first caller through, so several reports give one switch and one
    // log line.
    if (refused_.exchange(true)) return;
    current_ = &x11_;
    log_line(line);
}

std::string SessionInput::state() const {
    return path_state(current_.load() == &x11_ ? InputPath::x11 : InputPath::portal, refused_.load());
}

}  // namespace quorvel::session
