// A desktop portal for the tests, on the session bus: the host app registry, the global shortcuts
// and remote desktop interfaces with their request/response pattern, a desktop that remembers bound
// shortcuts and issued restore tokens (each for the app id it was given to) while it runs, and an
// EI server behind ConnectToEIS. The keys a client sends are passed on to the X server with XTest,
// keymap and all, so that they reach a real GTK program as a compositor would deliver them.
// As the real portal does, it fixes a connection's app id at its first call (a registration
// must come before), takes an app id only when its desktop entry is installed under DATA_HOME,
// and refuses global shortcuts to a caller without one.
// SIGUSR1 and SIGUSR2 activate and deactivate every bound shortcut; SIGHUP ends every remote
// desktop session (its Closed signal and the end of its EI connection), as a restarting portal or
// the user's stop does. Every call is written to the log as one JSON line.
//
//   fake_portal LOG [--data-home DIR] [--app-id ID] [--no-registry] [--no-global-shortcuts]
//                   [--no-remote-desktop] [--refuse=CODE] [--revoke] [--refuse-later=CODE]
//
// --app-id: every caller has that app id already (as one started by a desktop's launcher).
// --refuse=CODE: every dialog answers CODE (1 the user's Cancel, 2 as GNOME's shortcuts dialog).
// --revoke: SIGHUP also forgets the restore tokens, so the next session needs the dialog again.
// --refuse-later=CODE: dialogs after a SIGHUP answer CODE.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <libeis.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// What GDBus lets through: it checks each call's arguments against these signatures before on_call
// runs, so the handlers can unpack parameters without testing their types. A method added to a
// handler must be added here too, or callers get an unknown method error.
const char * kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="ConnectToEIS"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
</node>)xml";

// A caller's connection: its app id is fixed at its first call.
struct Caller {
    std::string app_id;
    // Kept apart from app_id because a connection can be fixed with no app id at all, and can then
    // not register one.
    bool fixed = false;
};

// All of the portal's state, for one thread: the main loop runs the D-Bus handlers, the EI server
// and the signal handlers in turn, so nothing here is locked. Bound shortcuts last until the
// process ends, and tokens until they are spent or revoked, so a client started anew meets a
// desktop that remembers.
struct State {
    FILE * log = nullptr;
    std::string data_home;
    std::string preset_app_id;
    guint32 refuse = 0;        // the answer of every dialog, when not 0
    guint32 refuse_later = 0;  // the same after a SIGHUP
    bool revoke = false;
    bool ended = false;  // a SIGHUP came
    GDBusConnection * bus = nullptr;
    std::map<std::string, Caller> callers;  // unique name → its connection
    std::string shortcuts_sender;
    std::string shortcuts_session;
    std::map<std::string, std::string> bound;   // id → trigger: the desktop remembers them
    std::map<std::string, std::string> tokens;  // restore tokens it issued and not yet used → their app id
    std::map<std::string, bool> token_offered;  // remote desktop session → SelectDevices brought a good token
    std::map<std::string, std::string> remote_sessions;  // remote desktop session → its caller
    unsigned serial = 0;
    eis * server = nullptr;
    std::set<eis_client *> eis_clients;
    Display * display = nullptr;
    std::string keymap;
    unsigned keys = 0;
} g;

void log_json(const std::string & line) {
    // Flushed line by line, so that a reader of the file sees each call as it is made and a killed
    // process loses none.
    std::fprintf(g.log, "%s\n", line.c_str());
    std::fflush(g.log);
}

std::string quoted(const std::string & text) {
    gchar * escaped = g_strescape(text.c_str(), nullptr);
    std::string out = std::string("\"") + escaped + "\"";
    g_free(escaped);
    return out;
}

// The caller's unique name as an element of an object path, which may hold neither colon nor dot:
// :1.42 becomes 1_42.
std::string sender_part(const char * sender) {
    std::string part = sender[0] == ':' ? sender + 1 : sender;
    for (char & c : part)
        if (c == '.') c = '_';
    return part;
}

std::string option_string(GVariant * options, const char * key) {
    // The format borrows the text from options, and the returned string is a copy. A missing key
    // and a value of another type both give the empty string.
    const char * value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

// Answers the call with its Request object, then that object's Response.
void respond(GDBusMethodInvocation * invocation, GVariant * options, guint32 code, GVariant * results) {
    const char * sender = g_dbus_method_invocation_get_sender(invocation);
    // A caller that names the request in handle_token can subscribe to the Response path before it
    // calls: :1.42 with token abc waits on request/1_42/abc. Without a token one such as t7 is
    // made up, and the caller learns the path from the reply.
    std::string token = option_string(options, "handle_token");
    if (token.empty()) token = "t" + std::to_string(++g.serial);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_part(sender) + "/" + token;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    g_dbus_connection_emit_signal(g.bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
}

// The caller's connection, its app id fixed from now on.
Caller & caller(const char * sender) {
    // The lookup makes an entry at the first call, and only then is the preset app id taken. A
    // fixed entry is returned as it is, so an empty app id stays empty.
    Caller & c = g.callers[sender];
    if (!c.fixed) {
        c.fixed = true;
        if (c.app_id.empty()) c.app_id = g.preset_app_id;
    }
    return c;
}

// What a dialog the user is shown answers.
guint32 dialog_answer() { return g.ended && g.refuse_later ? g.refuse_later : g.refuse; }

GVariant * empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// The path follows the pattern of the requests, with a token from another option: :1.42 and abc
// give session/1_42/abc. Two sessions of one connection need different tokens, or they would share
// a path.
std::string session_path(GDBusMethodInvocation * invocation, GVariant * options) {
    std::string token = option_string(options, "session_handle_token");
    if (token.empty()) token = "s" + std::to_string(++g.serial);
    return "/org/freedesktop/portal/desktop/session/" + sender_part(g_dbus_method_invocation_get_sender(invocation)) +
           "/" + token;
}

// The list that both ListShortcuts and BindShortcuts answer with. Triggers come from g.bound, so
// the ids must be bound already: the lookup there would add an unknown id with an empty trigger.
GVariant * shortcut_list(const std::vector<std::string> & ids) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const std::string & id : ids) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("bound"));
        g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(g.bound[id].c_str()));
        g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
    }
    return g_variant_builder_end(&list);
}

GVariant * with_shortcuts(const std::vector<std::string> & ids) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", shortcut_list(ids));
    return g_variant_builder_end(&results);
}

void registry(const char *, GVariant * params, GDBusMethodInvocation * invocation) {
    const char * sender = g_dbus_method_invocation_get_sender(invocation);
    const char * app_id = nullptr;
    g_variant_get(params, "(&s@a{sv})", &app_id, nullptr);
    // Looked up without caller(), which would fix the connection before its registration is
    // judged.
    Caller & c = g.callers[sender];
    std::string refusal;
    // A connection already fixed, or any connection when an app id is preset, is refused before
    // the desktop entry is looked for. For org.example.App the entry is
    // applications/org.example.App.desktop under the data folder.
    if (c.fixed || !g.preset_app_id.empty())
        refusal = "Connection already associated with an application ID";
    else if (!g_file_test((g.data_home + "/applications/" + app_id + ".desktop").c_str(), G_FILE_TEST_IS_REGULAR))
        refusal = std::string("Could not register app ID: App info not found for '") + app_id + "'";
    log_json(R"({"call":"Registry.Register","app_id":)" + quoted(app_id) + R"(,"answer":)" +
             quoted(refusal.empty() ? "ok" : refusal) + "}");
    if (!refusal.empty()) {
        // A refused registration counts as a first call too, so another try on the same connection
        // is refused as already associated. An app id it had before stays.
        caller(sender);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", refusal.c_str());
        return;
    }
    c.app_id = app_id;
    c.fixed = true;
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void global_shortcuts(const char * method, GVariant * params, GDBusMethodInvocation * invocation) {
    if (!std::strcmp(method, "CreateSession")) {
        // Refused by a D-Bus error and not by a Response, so the client's call itself fails and no
        // request follows.
        if (caller(g_dbus_method_invocation_get_sender(invocation)).app_id.empty()) {
            log_json(R"({"call":"GlobalShortcuts.CreateSession","answer":"no app id"})");
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotAllowed",
                                                       "An app id is required");
            return;
        }
        GVariant * options = g_variant_get_child_value(params, 0);
        g.shortcuts_sender = g_dbus_method_invocation_get_sender(invocation);
        g.shortcuts_session = session_path(invocation, options);
        log_json(R"({"call":"GlobalShortcuts.CreateSession"})");
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(g.shortcuts_session.c_str()));
        respond(invocation, options, 0, g_variant_builder_end(&results));
        g_variant_unref(options);
    } else if (!std::strcmp(method, "ListShortcuts")) {
        GVariant * options = g_variant_get_child_value(params, 1);
        std::vector<std::string> ids;
        // The session is not looked at: whatever was bound earlier, by this client or a former
        // one, is listed. That is how a restarted client can find its shortcut without binding it
        // again.
        for (const auto & [id, trigger] : g.bound) ids.push_back(id);
        log_json(R"({"call":"GlobalShortcuts.ListShortcuts","count":)" + std::to_string(ids.size()) + "}");
        respond(invocation, options, 0, with_shortcuts(ids));
        g_variant_unref(options);
    } else if (!std::strcmp(method, "BindShortcuts")) {
        GVariant * shortcuts = g_variant_get_child_value(params, 1);
        GVariant * options = g_variant_get_child_value(params, 3);
        std::vector<std::string> ids;
        // Each BindShortcuts is logged as a dialog, while ListShortcuts has none, so the log shows
        // whether a client asked the user or found its shortcut bound.
        std::string line = R"({"call":"GlobalShortcuts.BindShortcuts","dialog":true,"shortcuts":[)";
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const char * id = nullptr;
        GVariant * props = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
            const std::string trigger = option_string(props, "preferred_trigger");
            line += std::string(ids.empty() ? "" : ",") + "[" + quoted(id) + "," + quoted(trigger) + "]";
            ids.push_back(id);
            // Bound only when the dialog's answer is acceptance. Binding an id again replaces its
            // trigger.
            if (!dialog_answer()) g.bound[id] = trigger;
            g_variant_unref(props);
        }
        log_json(line + "]}");
        if (dialog_answer())
            respond(invocation, options, dialog_answer(), empty_results());
        else
            respond(invocation, options, 0, with_shortcuts(ids));
        g_variant_unref(shortcuts);
        g_variant_unref(options);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

void close_remote_session(const std::string & session) {
    const auto found = g.remote_sessions.find(session);
    // A session already closed is gone from the map, so closing it twice sends one signal.
    if (found == g.remote_sessions.end()) return;
    g_dbus_connection_emit_signal(g.bus, found->second.c_str(), session.c_str(), "org.freedesktop.portal.Session",
                                  "Closed", g_variant_new("(@a{sv})", empty_results()), nullptr);
    // Sent out before the function returns, so that the Closed signal is on its way before
    // end_remote_sessions() cuts the EI connections.
    g_dbus_connection_flush_sync(g.bus, nullptr, nullptr);
    g.remote_sessions.erase(found);
    log_json(R"({"closed":"RemoteDesktop"})");
}

void remote_desktop(const char * method, GVariant * params, GDBusMethodInvocation * invocation) {
    if (!std::strcmp(method, "CreateSession")) {
        GVariant * options = g_variant_get_child_value(params, 0);
        const std::string session = session_path(invocation, options);
        g.remote_sessions[session] = g_dbus_method_invocation_get_sender(invocation);
        log_json(R"({"call":"RemoteDesktop.CreateSession"})");
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        respond(invocation, options, 0, g_variant_builder_end(&results));
        g_variant_unref(options);
    } else if (!std::strcmp(method, "SelectDevices")) {
        const char * session = nullptr;
        GVariant * options = nullptr;
        g_variant_get(params, "(&o@a{sv})", &session, &options);
        guint32 types = 0, persist = 0;
        g_variant_lookup(options, "types", "u", &types);
        g_variant_lookup(options, "persist_mode", "u", &persist);
        const std::string token = option_string(options, "restore_token");
        // A token is good for one start, and only for the app id it was given to.
        const auto issued = g.tokens.find(token);
        // A token issued to one app id and brought by another is not good, and it is used up all
        // the same.
        const bool good = issued != g.tokens.end() &&
                          issued->second == caller(g_dbus_method_invocation_get_sender(invocation)).app_id;
        if (issued != g.tokens.end()) g.tokens.erase(issued);
        // SelectDevices itself answers 0 even for a bad token; the difference shows in Start,
        // which then needs the dialog.
        g.token_offered[session] = good;
        log_json(R"({"call":"RemoteDesktop.SelectDevices","types":)" + std::to_string(types) + R"(,"persist_mode":)" +
                 std::to_string(persist) + R"(,"restore_token":)" +
                 (token.empty() ? "null"
                  : good        ? "\"valid\""
                                : "\"unknown\"") +
                 "}");
        respond(invocation, options, 0, empty_results());
        g_variant_unref(options);
    } else if (!std::strcmp(method, "Start")) {
        const char * session = nullptr;
        const char * parent = nullptr;
        GVariant * options = nullptr;
        g_variant_get(params, "(&o&s@a{sv})", &session, &parent, &options);
        // A session that skipped SelectDevices has no entry; the lookup makes one that is false,
        // so it needs the dialog.
        const bool dialog = !g.token_offered[session];
        log_json(std::string(R"({"call":"RemoteDesktop.Start","dialog":)") + (dialog ? "true" : "false") + "}");
        if (dialog && dialog_answer()) {
            respond(invocation, options, dialog_answer(), empty_results());
            // As a desktop does, the refused session is closed.
            close_remote_session(session);
        } else {
            // The serial keeps tokens apart within this process, and the random part keeps them
            // apart from those of an earlier one, whose serials began at the same number. A token
            // left over from such a run is then unknown here.
            const std::string token = "token-" + std::to_string(++g.serial) + "-" + std::to_string(g_random_int());
            g.tokens[token] = caller(g_dbus_method_invocation_get_sender(invocation)).app_id;
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            // The keyboard bit alone, whatever types the client asked for in SelectDevices.
            g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
            g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
            respond(invocation, options, 0, g_variant_builder_end(&results));
        }
        g_variant_unref(options);
    } else if (!std::strcmp(method, "ConnectToEIS")) {
        // libeis makes the connection and gives the client's end of it; the server's end then
        // shows up as a CLIENT_CONNECT event in serve_eis().
        const int fd = eis_backend_fd_add_client(g.server);
        log_json(R"({"call":"RemoteDesktop.ConnectToEIS"})");
        if (fd < 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "no EIS");
            return;
        }
        // The list takes over fd and closes it when it is freed. The 0 in the reply is the
        // position in this list, not a descriptor.
        GUnixFDList * fds = g_unix_fd_list_new_from_array(&fd, 1);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

void on_call(GDBusConnection *, const char *, const char *, const char * interface, const char * method,
             GVariant * params, GDBusMethodInvocation * invocation, gpointer) {
    if (g_str_has_suffix(interface, "Registry"))
        registry(method, params, invocation);
    else if (g_str_has_suffix(interface, "GlobalShortcuts"))
        global_shortcuts(method, params, invocation);
    else
        remote_desktop(method, params, invocation);
}

GVariant * on_property(GDBusConnection *, const char * sender, const char *, const char * interface, const char * name,
                       GError **, gpointer) {
    // Reading a property is a call too: it fixes the caller's app id.
    caller(sender);
    log_json(R"({"call":"Properties.Get","interface":)" + quoted(interface) + "}");
    // AvailableDeviceTypes is the mask 1, the keyboard; version is 2 for all three interfaces.
    return g_variant_new_uint32(!std::strcmp(name, "AvailableDeviceTypes") ? 1 : 2);
}

gboolean send_shortcut(gpointer activated) {
    const char * member = activated ? "Activated" : "Deactivated";
    for (const auto & [id, trigger] : g.bound) {
        // Without a destination the signal is broadcast, and the session path in it lets a client
        // tell its own. The time is in milliseconds: a monotonic clock at 5000000 microseconds
        // gives 5000.
        g_dbus_connection_emit_signal(
            g.bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", member,
            g_variant_new("(ost@a{sv})", g.shortcuts_session.c_str(), id.c_str(),
                          static_cast<guint64>(g_get_monotonic_time() / 1000), empty_results()),
            nullptr);
    }
    g_dbus_connection_flush_sync(g.bus, nullptr, nullptr);
    log_json(std::string(R"({"signal":")") + member + "\"}");
    return G_SOURCE_CONTINUE;
}

// The X server's own keymap, so that the client's keycodes mean here what they mean to it.
int keymap_fd() {
    // EI passes a keymap as a descriptor with a size, so a file in memory is enough and nothing is
    // left on disk. A short write counts as failure, since the client would read a keymap cut off
    // in the middle.
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, g.keymap.data(), g.keymap.size()) != static_cast<ssize_t>(g.keymap.size())) return -1;
    return fd;
}

void add_keyboard(eis_seat * seat) {
    eis_device * device = eis_seat_new_device(seat);
    eis_device_configure_name(device, "fake portal keyboard");
    eis_device_configure_type(device, EIS_DEVICE_TYPE_VIRTUAL);
    eis_device_configure_capability(device, EIS_DEVICE_CAP_KEYBOARD);
    // The keymap goes in before the device is added, as it is part of what the client is told
    // about the device. Without one the keyboard is still offered, and RemoteInput takes its
    // default keymap.
    if (const int fd = keymap_fd(); fd >= 0) {
        eis_keymap * keymap = eis_device_new_keymap(device, EIS_KEYMAP_TYPE_XKB, fd, g.keymap.size());
        eis_keymap_add(keymap);
        eis_keymap_unref(keymap);
        close(fd);
    }
    eis_device_add(device);
    eis_device_resume(device);
}

gboolean serve_eis(gint, GIOCondition, gpointer) {
    // Dispatching reads the sockets and queues events. The loop below empties the queue, because
    // the descriptor need not turn readable again for events already queued.
    eis_dispatch(g.server);
    while (eis_event * event = eis_get_event(g.server)) {
        switch (eis_event_get_type(event)) {
            case EIS_EVENT_CLIENT_CONNECT: {
                eis_client * client = eis_event_get_client(event);
                const char * name = eis_client_get_name(client);
                log_json(R"({"eis":"connect","name":)" + quoted(name ? name : "") + "}");
                // The client is accepted first and then offered a seat; it answers with a
                // SEAT_BIND event, and only that brings the keyboard.
                eis_client_connect(client);
                g.eis_clients.insert(eis_client_ref(client));
                eis_seat * seat = eis_client_new_seat(client, "seat0");
                eis_seat_configure_capability(seat, EIS_DEVICE_CAP_KEYBOARD);
                eis_seat_add(seat);
                eis_seat_unref(seat);
                break;
            }
            case EIS_EVENT_CLIENT_DISCONNECT:
                eis_client_disconnect(eis_event_get_client(event));
                // end_remote_sessions() may have let this client go already: erase then finds
                // nothing, and the reference is not given back twice.
                if (g.eis_clients.erase(eis_event_get_client(event))) eis_client_unref(eis_event_get_client(event));
                log_json(R"({"eis":"disconnect"})");
                break;
            case EIS_EVENT_SEAT_BIND:
                if (eis_event_seat_has_capability(event, EIS_DEVICE_CAP_KEYBOARD))
                    add_keyboard(eis_event_get_seat(event));
                break;
            case EIS_EVENT_DEVICE_START_EMULATING:
                g.keys = 0;
                break;
            case EIS_EVENT_DEVICE_STOP_EMULATING:
                // Presses and releases both count: a key typed alone gives 2, and one typed with
                // Shift gives 4.
                log_json(R"({"eis":"typed","keys":)" + std::to_string(g.keys) + "}");
                break;
            case EIS_EVENT_KEYBOARD_KEY:
                ++g.keys;
                // EI carries Linux key codes, and X key codes are those plus 8: the A key is 30
                // there and 38 here. CurrentTime is 0, which XTest takes as no delay.
                XTestFakeKeyEvent(g.display, eis_event_keyboard_get_key(event) + 8,
                                  eis_event_keyboard_get_key_is_press(event), CurrentTime);
                // Xlib would otherwise keep the event in its buffer, as this loop makes no other X
                // call that would send it.
                XFlush(g.display);
                break;
            default:
                break;
        }
        eis_event_unref(event);
    }
    return G_SOURCE_CONTINUE;
}

// The desktop ends every remote desktop session: their Closed signals and EI connections.
gboolean end_remote_sessions(gpointer) {
    // From here on dialog_answer() prefers refuse_later when it is set: with --refuse-later=1
    // alone, dialogs accept before the first SIGHUP and answer 1 after it.
    g.ended = true;
    if (g.revoke) g.tokens.clear();
    // A copy of the paths, since close_remote_session() erases from the map that would be walked.
    std::vector<std::string> sessions;
    for (const auto & [session, sender] : g.remote_sessions) sessions.push_back(session);
    for (const std::string & session : sessions) close_remote_session(session);
    for (eis_client * client : g.eis_clients) {
        eis_client_disconnect(client);
        eis_client_unref(client);
    }
    g.eis_clients.clear();
    log_json(R"({"signal":"ended"})");
    return G_SOURCE_CONTINUE;
}

std::string x_keymap() {
    // xkbcomp writes the display's keymap as XKB text to its standard output. When it is not
    // installed or cannot reach the display the text stays empty, and main() then stops.
    std::string text;
    if (FILE * pipe = popen("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null", "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
        pclose(pipe);
    }
    return text;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 2) return 2;
    bool shortcuts = true, remote = true, registry_offered = true;
    // The environment is read first, so that --data-home can override it.
    if (const char * data = g_getenv("XDG_DATA_HOME")) g.data_home = data;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        shortcuts = shortcuts && arg != "--no-global-shortcuts";
        remote = remote && arg != "--no-remote-desktop";
        registry_offered = registry_offered && arg != "--no-registry";
        g.revoke = g.revoke || arg == "--revoke";
        // The number starts after the equals sign: --refuse= has 9 characters and --refuse-later=
        // has 15. The equals sign also keeps this test from matching --refuse-later.
        if (arg.starts_with("--refuse=")) g.refuse = std::stoul(arg.substr(9));
        if (arg.starts_with("--refuse-later=")) g.refuse_later = std::stoul(arg.substr(15));
        // Stepping i takes the value along, so it is not read as an option itself. As the last
        // argument, with no value after it, the option is ignored.
        if (arg == "--data-home" && i + 1 < argc) g.data_home = argv[++i];
        if (arg == "--app-id" && i + 1 < argc) g.preset_app_id = argv[++i];
    }
    g.log = std::fopen(argv[1], "a");
    if (!g.log) return 1;
    // Opens the display named in DISPLAY, the one xkbcomp is given too, so keymap and key events
    // belong to one server.
    g.display = XOpenDisplay(nullptr);
    g.keymap = x_keymap();
    if (!g.display || g.keymap.empty()) {
        log_json(R"({"error":"no X display or keymap"})");
        return 1;
    }
    g.server = eis_new(nullptr);
    if (eis_setup_backend_fd(g.server) != 0) return 1;
    g_unix_fd_add(eis_get_fd(g.server), G_IO_IN, serve_eis, nullptr);

    GError * error = nullptr;
    g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g.bus) return 1;
    GDBusNodeInfo * node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    for (GDBusInterfaceInfo ** iface = node->interfaces; *iface; ++iface) {
        // An interface switched off is not exported at all, so callers find it missing, as on a
        // desktop that does not offer it.
        const bool wanted = g_str_has_suffix((*iface)->name, "Registry")          ? registry_offered
                            : g_str_has_suffix((*iface)->name, "GlobalShortcuts") ? shortcuts
                                                                                  : remote;
        if (wanted)
            g_dbus_connection_register_object(g.bus, "/org/freedesktop/portal/desktop", *iface, &vtable, nullptr,
                                              nullptr, nullptr);
    }
    // Asked for after the objects are registered, so that a client that sees the name appear finds
    // the interfaces behind it.
    GVariant * owned =
        g_dbus_connection_call_sync(g.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) return 1;
    g_variant_unref(owned);
    // GLib runs these handlers from the main loop and not in signal context, so they may allocate,
    // send on D-Bus and write the log.
    g_unix_signal_add(SIGUSR1, send_shortcut, GINT_TO_POINTER(1));
    g_unix_signal_add(SIGUSR2, send_shortcut, GINT_TO_POINTER(0));
    g_unix_signal_add(SIGHUP, end_remote_sessions, nullptr);
    GMainLoop * loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    // Written last: before the handlers above are installed, a SIGUSR1, SIGUSR2 or SIGHUP would
    // end the process.
    log_json(R"({"ready":true})");
    g_main_loop_run(loop);
    return 0;
}
