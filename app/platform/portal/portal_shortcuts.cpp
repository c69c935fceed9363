/*
 * Turns a desktop-wide shortcut into press and release calls on a FunctionKeyHold. start launches
 * a thread that opens a portal session in open_session; register_key then posts keys to it, and
 * bind makes sure the desktop has a shortcut for the key. Once that succeeds, on_signal lets the
 * shortcut's Activated and Deactivated signals through. The session and binding state belong to
 * the portal thread, while wanted_ and listening_id_ are shared with callers under mutex_.
 * Refusals reach the caller later through refused_, not as register_key's result.
 */
#include "portal_shortcuts.h"

#include <cctype>
#include <format>
#include <set>

#include "util/log.h"

namespace quorvel::portal {
namespace {

constexpr const char * kInterface = "org.freedesktop.portal.GlobalShortcuts";

// The ids of the shortcuts in an a(sa{sv}) value.
std::set<std::string> shortcut_ids(GVariant * shortcuts) {
    // An absent or differently typed value yields an empty set, which bind treats as the shortcut
    // not being there.
    std::set<std::string> ids;
    if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return ids;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char * id = nullptr;
    GVariant * props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        ids.insert(id);
        // The id is borrowed from the array, but each step hands out a new reference to the
        // properties, which has to be dropped.
        g_variant_unref(props);
    }
    return ids;
}

// Empty when the id is missing or has no description; bind then logs the key's name instead.
std::string trigger_of(GVariant * shortcuts, const std::string & wanted) {
    if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return {};
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char * id = nullptr;
    GVariant * props = nullptr;
    std::string trigger;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        if (wanted == id) trigger = lookup_string(props, "trigger_description");
        g_variant_unref(props);
    }
    return trigger;
}

}  // namespace

PortalShortcuts::PortalShortcuts(BusPtr bus, FunctionKeyHold & hold, Refused refused)
    : bus_(std::move(bus)), hold_(hold), refused_(std::move(refused)) {}

PortalShortcuts::~PortalShortcuts() {
    // The subscription carries a raw pointer to this object, so it has to end before the object
    // does. It is undone on the thread that made it, and the session is closed there too.
    thread_.run([this] {
        if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
        subscription_ = 0;
        close_session(bus_.get(), session_);
    });
}

// A key named F9 gives hold-to-talk-f9. The desktop finds earlier bindings by this id, so changing
// its form would make users bind their key again.
std::string PortalShortcuts::shortcut_id(FunctionKey key) {
    std::string name = key.name();
    for (char & c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "hold-to-talk-" + name;
}

Result<std::unique_ptr<PortalShortcuts>> PortalShortcuts::start(BusPtr bus, FunctionKeyHold & hold, Refused refused) {
    std::unique_ptr<PortalShortcuts> shortcuts(new PortalShortcuts(std::move(bus), hold, std::move(refused)));
    // The thread keeps this raw pointer. It stays valid when the unique_ptr is returned, since the
    // object itself does not move.
    PortalShortcuts * self = shortcuts.get();
    // Success means only that the thread started. A session that could not be opened is reported
    // when a key is registered.
    if (Status started = self->thread_.start([self] { self->open_session(); }); !started) return Error{started.error()};
    return shortcuts;
}

void PortalShortcuts::open_session() {
    // The signal name is left open so that one subscription serves both press and release;
    // on_signal sorts them out. Signals arriving before session_ is set match no session and are
    // dropped.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortalName, kInterface, nullptr, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const char *, const char *, const char *, const char * member, GVariant * params,
           gpointer self) { static_cast<PortalShortcuts *>(self)->on_signal(member, params); },
        this, nullptr);
    // Without a session no key can be bound: each registration is refused with the desktop's reason.
    if (auto created = create_session(thread_, bus_.get(), kInterface))
        session_ = std::move(*created);
    else
        no_session_ = created.error();
    // Creating the session turns the thread's context, so a registration may have left its key in
    // pending_ meanwhile; it is picked up now.
    busy_ = false;
    bind_pending();
}

// bind waits for the desktop while the context keeps turning, so a posted registration can enter
// here again. The inner call returns at once and the outer loop takes its key. Only the newest is
// kept: if F8 and then F9 arrive during one bind, F9 alone is bound next.
void PortalShortcuts::bind_pending() {
    if (busy_) return;
    busy_ = true;
    while (pending_) {
        const FunctionKey key = *pending_;
        // Cleared before bind, not after, or a key registered during the wait would be lost.
        pending_.reset();
        bind(key);
    }
    busy_ = false;
}

Status PortalShortcuts::register_key(FunctionKey key) {
    {
        std::lock_guard lock(mutex_);
        wanted_ = key;
        // Signals of the previous key stop counting at once, even while the desktop is still being
        // asked about the new one.
        listening_id_.reset();
    }
    thread_.post([this, key] {
        pending_ = key;
        bind_pending();
    });
    return {};
}

// The desktop's binding and bound_id_ are kept, so registering the same key again needs no dialog.
// A bind still under way finds wanted_ empty and does not start listening.
Status PortalShortcuts::unregister_key(FunctionKey) {
    std::lock_guard lock(mutex_);
    wanted_.reset();
    listening_id_.reset();
    return {};
}

void PortalShortcuts::bind(FunctionKey key) {
    const std::string id = shortcut_id(key);
    if (session_.empty()) return refused_(key, no_session_);
    if (bound_id_ != id) {
        // The desktop keeps what the user bound earlier: then there is nothing to ask.
        auto listed = [&]() -> std::set<std::string> {
            const std::string token = new_token();
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            add_token(&options, token);
            auto reply = request(thread_, bus_.get(), kInterface, "ListShortcuts",
                                 g_variant_new("(oa{sv})", session_.c_str(), &options), token);
            // A failed listing counts as an empty one, so the key is then bound explicitly.
            if (!reply || reply->code != 0) return {};
            VariantPtr shortcuts(g_variant_lookup_value(reply->results.get(), "shortcuts", nullptr));
            return shortcut_ids(shortcuts.get());
        }();
        if (!listed.count(id)) {
            const std::string token = new_token();
            GVariantBuilder shortcut;
            g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string("Hold to talk (Quorvel)"));
            // A suggestion only: the desktop or the user may choose another trigger, which is why
            // the one reported back is logged.
            g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(key.name().c_str()));
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
            g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &shortcut);
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            add_token(&options, token);
            auto reply = request(thread_, bus_.get(), kInterface, "BindShortcuts",
                                 g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options), token);
            if (!reply) return refused_(key, reply.error());
            if (reply->code != 0) return refused_(key, refusal_text(reply->code));
            VariantPtr shortcuts(g_variant_lookup_value(reply->results.get(), "shortcuts", nullptr));
            // A success code alone does not prove that this shortcut was accepted, so its id must
            // be among those returned.
            if (!shortcut_ids(shortcuts.get()).count(id))
                return refused_(key, "the desktop bound no trigger to the shortcut");
            const std::string trigger = trigger_of(shortcuts.get(), id);
            // The desktop's own words for the trigger ("Press F9" on GNOME).
            log_line(
                std::format("[hotkey] the desktop binds hold-to-talk: {}", trigger.empty() ? key.name() : trigger));
        }
        // Reached only once the desktop has listed or bound the id; after a refusal the next
        // registration asks again.
        bound_id_ = id;
    }
    // A registration moved on (or was taken back) while the desktop answered: that one counts.
    std::lock_guard lock(mutex_);
    // If F8 was registered while F9 was being bound, wanted_ is F8 here and F9 is not listened to;
    // the loop in bind_pending goes on to F8.
    if (wanted_ == key) listening_id_ = id;
}

void PortalShortcuts::on_signal(const char * member, GVariant * params) {
    const bool activated = g_strcmp0(member, "Activated") == 0;
    if (!activated && g_strcmp0(member, "Deactivated") != 0) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char * session = nullptr;
    const char * id = nullptr;
    g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    // The subscription is not limited to one session, so signals of others are filtered out here.
    if (session_ != session) return;
    {
        std::lock_guard lock(mutex_);
        // The lock ends with this block, so hold_ is called without mutex_ held and may itself
        // register or unregister a key.
        if (!listening_id_ || *listening_id_ != id) return;
    }
    if (activated)
        hold_.pressed();
    else
        hold_.released();
}

}  // namespace quorvel::portal
