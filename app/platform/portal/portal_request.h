// The desktop portal's calling convention over GDBus: a method that needs the user or the desktop
// answers at once with a Request object, and the outcome comes later as that object's Response
// signal. The caller subscribes before calling, under a handle token of its own choosing.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "portal_thread.h"
#include "util/result.h"

namespace quorvel::portal {

inline constexpr const char * kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char * kPortalPath = "/org/freedesktop/portal/desktop";

struct VariantUnref {
    void operator()(GVariant * v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The process's shared session-bus connection, or why it cannot be reached: every portal
// conversation of the program runs over it, so the desktop knows them all by one app id.
Result<BusPtr> session_bus();

// A GError's text, as the peer worded it; frees the error.
std::string error_text(GError * error);

// Whether the portal answers for `interface` (its "version" property can be read).
bool offers_interface(GDBusConnection * bus, const char * interface);

// A token for handle_token and session_handle_token options, unique in the process.
std::string new_token();

// The Request object a call with `token` will create for this connection.
std::string request_path(GDBusConnection * bus, std::string_view token);

// Adds handle_token to an a{sv} builder.
void add_token(GVariantBuilder * options, const std::string & token);

// The outcome of a request: 0 success, 1 cancelled by the user, 2 ended otherwise (which is how
// some desktops answer the user's Cancel).
struct Response {
    uint32_t code = 2;
    VariantPtr results;  // a{sv}
};

// Calls `method` of the portal's `interface` with `params` (floating; its options carry `token`)
// and turns `thread`'s context until the Response arrives or the thread stops.
Result<Response> request(PortalThread & thread, GDBusConnection * bus, const char * interface, const char * method,
                         GVariant * params, const std::string & token);

// A plain method call of the portal, answering its reply, or the D-Bus error's text.
Result<VariantPtr> call(GDBusConnection * bus, const char * interface, const char * method, GVariant * params);

// Calls the portal's `interface`.CreateSession and answers the new session's handle, or why the
// desktop gave none.
Result<std::string> create_session(PortalThread & thread, GDBusConnection * bus, const char * interface);

// Ends a portal session (none when `session` is empty), without waiting for the answer.
void close_session(GDBusConnection * bus, const std::string & session);

// Why a request did not succeed, for the log and the Settings page.
std::string refusal_text(uint32_t code);

// A string or object-path member of an a{sv} dictionary, or "".
std::string lookup_string(GVariant * dict, const char * key);

}  // namespace quorvel::portal
