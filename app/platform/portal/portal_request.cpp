/*
 * Runs the portal's request and response exchange as a blocking function. request subscribes to
 * the Response signal on the path it predicts from the token, makes the method call through call,
 * and then turns the thread's context until on_response has filled a Pending on its stack.
 * create_session builds on that for CreateSession, and close_session ends what it returned. GDBus
 * delivers a signal in the thread-default context of the thread that subscribed, so request must
 * run where that is the context `thread` turns.
 */
#include "portal_request.h"

#include <atomic>
#include <format>
#include <optional>

namespace quorvel::portal {
namespace {

// The desktop answers plain calls at once; only the user's answer to a dialog takes long, and
// that comes as a signal.
constexpr int kCallTimeoutMs = 25000;

struct Pending {
    std::optional<Response> response;
};

// The first well-formed Response wins; later ones and those of another type are ignored. The `@`
// format hands over a new reference to the results, which Response then owns.
void on_response(GDBusConnection *, const char *, const char *, const char *, const char *, GVariant * params,
                 gpointer data) {
    auto * pending = static_cast<Pending *>(data);
    if (pending->response || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    Response response;
    GVariant * results = nullptr;
    g_variant_get(params, "(u@a{sv})", &response.code, &results);
    response.results.reset(results);
    pending->response = std::move(response);
}

guint subscribe(GDBusConnection * bus, const std::string & path, Pending & pending) {
    return g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request", "Response",
                                              path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response,
                                              &pending, nullptr);
}

}  // namespace

// Takes ownership of the error, so the caller must not touch it afterwards. The message is copied
// before the error that holds it is freed.
std::string error_text(GError * error) {
    if (!error) return "unknown error";
    // What the portal said, without GDBus's prefix of the error's D-Bus name.
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message;
    g_error_free(error);
    return text;
}

Result<BusPtr> session_bus() {
    GError * error = nullptr;
    GDBusConnection * bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Returning before the static is initialised leaves it to be set by a later call that does get
    // a connection.
    if (!bus) return Error{error_text(error)};
    // The process keeps it for its life: the desktop knows a connection by the app id registered
    // on it, and the shared connection, once let go by all, would come back as a new one without.
    static GDBusConnection * const kept = G_DBUS_CONNECTION(g_object_ref(bus));
    static_cast<void>(kept);
    return BusPtr(bus);
}

// Only the success of the read counts, not the version number. A bus error or a timeout therefore
// also answers false, and the caller blocks until the reply or the timeout.
bool offers_interface(GDBusConnection * bus, const char * interface) {
    auto version = call(bus, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"));
    return version.ok();
}

// The counter is atomic, so threads asking at once get different tokens; the first is quorvel1.
std::string new_token() {
    static std::atomic<unsigned> next{0};
    return std::format("quorvel{}", next.fetch_add(1) + 1);
}

// Has to match the portal's own naming exactly, or the early subscription listens on the wrong
// path. Connection :1.42 with token quorvel3 gives
// /org/freedesktop/portal/desktop/request/1_42/quorvel3.
std::string request_path(GDBusConnection * bus, std::string_view token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char & c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + std::string(token);
}

void add_token(GVariantBuilder * options, const std::string & token) {
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
}

// Blocks the calling thread. A floating `params` is consumed by the call, so the caller must not
// unref it. No reply type is demanded, so callers check the type before unpacking.
Result<VariantPtr> call(GDBusConnection * bus, const char * interface, const char * method, GVariant * params) {
    GError * error = nullptr;
    GVariant * reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, interface, method, params, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) return Error{error_text(error)};
    return VariantPtr(reply);
}

Result<Response> request(PortalThread & thread, GDBusConnection * bus, const char * interface, const char * method,
                         GVariant * params, const std::string & token) {
    // The signal handler writes through a pointer to this local, so every path out has to
    // unsubscribe first.
    Pending pending;
    const std::string expected = request_path(bus, token);
    // Must come before the call: the desktop may respond before the method reply has been handled,
    // and such a signal then waits in the context until it is turned.
    guint subscription = subscribe(bus, expected, pending);
    auto reply = call(bus, interface, method, params);
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        return Error{reply.error()};
    }
    // A portal older than handle tokens names its own Request object.
    const char * handle = nullptr;
    // The handle is borrowed from the reply, which stays alive to the end of the function.
    if (g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(o)"))) g_variant_get(reply->get(), "(&o)", &handle);
    if (handle && expected != handle) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        subscription = subscribe(bus, handle, pending);
    }
    thread.wait([&pending] { return pending.response.has_value(); });
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    // The wait also ends when the thread stops, and then there is no response to hand on.
    if (!pending.response) return Error{"the program is stopping"};
    return std::move(*pending.response);
}

Result<std::string> create_session(PortalThread & thread, GDBusConnection * bus, const char * interface) {
    // Two tokens, because one names the Request object of this call and the other the session that
    // outlives it.
    const std::string token = new_token();
    const std::string session_token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    add_token(&options, token);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    auto created = request(thread, bus, interface, "CreateSession", g_variant_new("(a{sv})", &options), token);
    if (!created) return Error{created.error()};
    if (created->code != 0) return Error{refusal_text(created->code)};
    std::string session = lookup_string(created->results.get(), "session_handle");
    if (session.empty()) return Error{"the desktop named no session"};
    return session;
}

void close_session(GDBusConnection * bus, const std::string & session) {
    if (session.empty()) return;
    g_dbus_connection_call(bus, kPortalName, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // The call above is only queued. Flushing sends it out before the caller drops the connection
    // or the process ends.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

std::string refusal_text(uint32_t code) {
    // 1 is the user's no by the portal's rules; GNOME's shortcuts dialog answers its Cancel with 2.
    if (code == 1 || code == 2) return "the request was cancelled in the desktop's dialog";
    return std::format("the desktop ended the request (response {})", code);
}

std::string lookup_string(GVariant * dict, const char * key) {
    if (!dict) return {};
    const char * value = nullptr;
    // The handle may come typed as a string or as an object path, so both are tried. The borrowed
    // text is copied into the returned string, which may outlive the dictionary.
    if (g_variant_lookup(dict, key, "&s", &value) || g_variant_lookup(dict, key, "&o", &value)) return value;
    return {};
}

}  // namespace quorvel::portal
