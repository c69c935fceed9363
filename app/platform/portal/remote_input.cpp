/*
 * Opens a keyboard session with the desktop portal, connects to its EI server and turns text into
 * key events there. connect() runs first on the portal's thread: open_session() gets the grant,
 * connect_eis() the socket, and from then on dispatch() fills in seat, device, keymap and
 * modifiers as events arrive. Callers on other threads go through thread_.run(), so the session's
 * state is touched by that thread alone and needs no lock. Either sign of an ended session leads
 * to end(), which drops the device at once and the rest in later work.
 */
#include "remote_input.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <libei.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <format>

#include "util/log.h"
#include "util/unicode.h"

namespace quorvel::portal {
namespace {

constexpr const char * kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboardDevice = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
// How long the desktop may take to confirm that it handled the keys sent.
constexpr int kFlushLimitMs = 2000;

// At least four hex digits: 'a' gives U+0061 and 0x1F600 gives U+1F600. Eight digits, the prefix
// and the final zero take 11 of the 16 bytes.
std::string code_point_name(char32_t ch) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(ch));
    return buf;
}

// The keymap text behind the desktop's file descriptor.
std::optional<std::string> read_keymap(int fd, size_t size) {
    if (fd < 0 || size == 0) return std::nullopt;
    void * data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return std::nullopt;
    std::string text(static_cast<const char *>(data), size);
    munmap(data, size);
    return text;
}

}  // namespace

// The keyboard handed to callers. It keeps no state of its own: held keys, keymap and emulation
// live in input_, which must outlive it, and each call runs on the portal's thread while the
// caller waits.
class RemoteInput::EiKeyboard final : public Keyboard {
  public:
    explicit EiKeyboard(RemoteInput & input) : input_(input) {}
    ~EiKeyboard() override {
        input_.thread_.run([this] { input_.close_keyboard(); });
    }

    Result<Typed> type_text(std::string_view text) override {
        Result<Typed> typed = Typed::Done;
        input_.thread_.run([&] {
            // Every character is looked up first, so that a text that cannot be typed types nothing.
            std::vector<KeyStroke> strokes;
            for (size_t pos = 0; pos < text.size();) {
                const char32_t ch = next_code_point(text, pos);
                auto found = input_.keymap_ ? input_.keymap_->strokes_for(ch, input_.group_) : std::nullopt;
                if (!found) {
                    typed = Error{"no key types " + code_point_name(ch)};
                    return;
                }
                strokes.insert(strokes.end(), found->begin(), found->end());
            }
            if (Status sent = input_.send_strokes(strokes); !sent) typed = Error{sent.error()};
            // The caller goes on once the desktop has confirmed the keys or the limit has passed;
            // click() does not flush, so a single key costs no round trip.
            input_.flush();
        });
        return typed;
    }

    Status click(char32_t ch) override {
        Status clicked;
        input_.thread_.run([&] {
            auto found = input_.keymap_ ? input_.keymap_->strokes_for(ch, input_.group_) : std::nullopt;
            if (!found) {
                clicked = Error{"no key types " + code_point_name(ch)};
                return;
            }
            clicked = input_.send_strokes(*found);
        });
        return clicked;
    }

    Status press_paste_modifier() override { return control(true); }
    Status release_paste_modifier() override { return control(false); }

  private:
    Status control(bool press) {
        Status sent;
        input_.thread_.run([&] {
            auto key = input_.keymap_ ? input_.keymap_->control_key() : std::nullopt;
            if (!key) {
                sent = Error{"the keymap has no Control key"};
                return;
            }
            // A release goes out only for a press sent through this device; held_ is emptied with
            // the device.
            if (!press && !input_.held_.count(*key)) {
                sent = Error{"Control is not pressed"};
                return;
            }
            sent = input_.send_key(*key, press);
        });
        return sent;
    }

    RemoteInput & input_;
};

RemoteInput::RemoteInput(BusPtr bus, Hooks hooks) : bus_(std::move(bus)), hooks_(std::move(hooks)) {}

Result<std::unique_ptr<RemoteInput>> RemoteInput::start(BusPtr bus, Hooks hooks) {
    std::unique_ptr<RemoteInput> input(new RemoteInput(std::move(bus), std::move(hooks)));
    RemoteInput * self = input.get();
    // Returns before the desktop has answered, as the user may still be looking at its dialog.
    // Until then open_keyboard() fails with not_ready_, and a refusal arrives through
    // hooks_.refused.
    if (Status started = self->thread_.start([self] { self->connect(); }); !started) return Error{started.error()};
    return input;
}

RemoteInput::~RemoteInput() {
    thread_.run([this] { drop_connection(); });
}

void RemoteInput::connect() {
    if (Status opened = open_session(); !opened) return refuse("the desktop refused remote input: ", opened.error());
    if (Status connected = connect_eis(); !connected)
        return refuse("no connection to the desktop's remote input: ", connected.error());
    // Set only after both steps: until then end() ignores a Closed signal, and a failure is told
    // by refuse() alone.
    live_ = true;
    if (renewed_) log_line("[inject] the desktop granted remote input again");
}

void RemoteInput::refuse(const std::string & what, const std::string & reason) {
    // The desktop closes a refused session itself: that is no news to anyone.
    drop_connection();
    not_ready_ = what + reason;
    if (hooks_.refused) hooks_.refused(reason);
}

Status RemoteInput::open_session() {
    auto created = create_session(thread_, bus_.get(), kInterface);
    if (!created) return Error{created.error()};
    session_ = std::move(*created);
    // Subscribed on the portal's thread, whose default context is thread_'s, so the signal reaches
    // end() there and not on another thread.
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortalName, "org.freedesktop.portal.Session", "Closed", session_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const char *, const char *, const char *, const char *, GVariant *, gpointer self) {
            static_cast<RemoteInput *>(self)->end("the desktop closed the remote input session");
        },
        this, nullptr);

    std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    add_token(&options, token);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    const std::optional<std::string> restore = hooks_.load_token ? hooks_.load_token() : std::nullopt;
    if (restore && !restore->empty())
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
    auto selected = request(thread_, bus_.get(), kInterface, "SelectDevices",
                            g_variant_new("(oa{sv})", session_.c_str(), &options), token);
    if (!selected) return Error{selected.error()};
    if (selected->code != 0) return Error{refusal_text(selected->code)};

    token = new_token();
    // The first request took the builder's content, so it is set up anew; this request also needs
    // a token of its own.
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    add_token(&options, token);
    auto started = request(thread_, bus_.get(), kInterface, "Start",
                           g_variant_new("(osa{sv})", session_.c_str(), "", &options), token);
    if (!started) return Error{started.error()};
    if (started->code != 0) return Error{refusal_text(started->code)};
    guint32 devices = 0;
    g_variant_lookup(started->results.get(), "devices", "u", &devices);
    // A token is good for one start: the next start needs the new one.
    if (const std::string next = lookup_string(started->results.get(), "restore_token");
        !next.empty() && hooks_.save_token)
        hooks_.save_token(next);
    // Checked after the new token is saved, since the old one is spent whatever was granted.
    // devices is a bit mask: 3 & 1 passes, 2 & 1 is 0, and a missing entry leaves 0 and is
    // refused.
    if (!(devices & kKeyboardDevice)) return Error{"the desktop granted no keyboard"};
    return {};
}

Status RemoteInput::connect_eis() {
    GError * error = nullptr;
    GUnixFDList * fds = nullptr;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GVariant * reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_.get(), kPortalName, kPortalPath, kInterface, "ConnectToEIS",
        g_variant_new("(oa{sv})", session_.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 25000,
        nullptr, &fds, nullptr, &error);
    if (!reply) return Error{error_text(error)};
    // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
    // duplicates the entry, so fd stays open after the list goes.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return Error{"the desktop handed over no connection"};

    ei_ = ei_new_sender(this);
    // Its own notes of a connection's course would reach the program's log as lines of another form.
    ei_log_set_priority(ei_, EI_LOG_PRIORITY_WARNING);
    ei_configure_name(ei_, "Quorvel");
    if (int err = ei_setup_backend_fd(ei_, fd); err < 0) {
        ei_ = ei_unref(ei_);
        return Error{std::format("the EI connection failed: {}", g_strerror(-err))};
    }
    ei_source_ = g_unix_fd_source_new(ei_get_fd(ei_), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    GUnixFDSourceFunc on_ready = [](gint, GIOCondition, gpointer data) -> gboolean {
        auto * self = static_cast<RemoteInput *>(data);
        if (self->dispatch()) return G_SOURCE_CONTINUE;
        // A closed connection would wake the thread for ever.
        g_source_unref(self->ei_source_);
        self->ei_source_ = nullptr;
        return G_SOURCE_REMOVE;
    };
    g_source_set_callback(ei_source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_ready)), this,
                          nullptr);
    g_source_attach(ei_source_, thread_.context());
    return {};
}

bool RemoteInput::dispatch() {
    if (!ei_) return false;
    bool connected = true;
    ei_dispatch(ei_);
    while (struct ei_event * event = ei_get_event(ei_)) {
        ei_device * device = ei_event_get_device(event);
        switch (ei_event_get_type(event)) {
            case EI_EVENT_DISCONNECT:
                end("the desktop ended the remote input connection");
                connected = false;
                break;
            case EI_EVENT_SEAT_ADDED:
                if (!seat_) {
                    seat_ = ei_seat_ref(ei_event_get_seat(event));
                    ei_seat_bind_capabilities(seat_, EI_DEVICE_CAP_KEYBOARD, nullptr);
                }
                break;
            case EI_EVENT_SEAT_REMOVED:
                if (seat_ == ei_event_get_seat(event)) {
                    drop_device();
                    seat_ = ei_seat_unref(seat_);
                }
                break;
            case EI_EVENT_DEVICE_ADDED:
                // A device starts paused: keys can go out only after its RESUMED event, so ready()
                // wants both.
                if (!device_ && ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD)) {
                    device_ = ei_device_ref(device);
                    struct ei_keymap * keymap = ei_device_keyboard_get_keymap(device);
                    std::optional<std::string> text;
                    if (keymap && ei_keymap_get_type(keymap) == EI_KEYMAP_TYPE_XKB)
                        text = read_keymap(ei_keymap_get_fd(keymap), ei_keymap_get_size(keymap));
                    // A keymap text that cannot be read is not replaced by the default one, since
                    // keys looked up in the wrong keymap would type other characters; the error is
                    // kept for open_keyboard().
                    auto keys = text ? KeymapKeys::from_text(*text) : KeymapKeys::default_keymap();
                    if (keys) {
                        keymap_.emplace(std::move(*keys));
                    } else {
                        log_line("[inject] " + keys.error());
                        not_ready_ = keys.error();
                    }
                }
                break;
            case EI_EVENT_DEVICE_REMOVED:
                if (device == device_) drop_device();
                break;
            case EI_EVENT_DEVICE_RESUMED:
                if (device == device_) resumed_ = true;
                break;
            case EI_EVENT_DEVICE_PAUSED:
                if (device == device_) resumed_ = false;
                break;
            case EI_EVENT_KEYBOARD_MODIFIERS:
                if (device == device_) {
                    // Locked modifiers are not read, so Caps Lock left on does not count as held.
                    // Depressed 1 and latched 4 give 5.
                    modifiers_ =
                        ei_event_keyboard_get_xkb_mods_depressed(event) | ei_event_keyboard_get_xkb_mods_latched(event);
                    group_ = ei_event_keyboard_get_xkb_group(event);
                }
                break;
            case EI_EVENT_PONG:
                ++pongs_;
                break;
            default:
                break;
        }
        ei_event_unref(event);
    }
    return connected;
}

void RemoteInput::drop_device() {
    // The unref calls answer null, so each member is cleared in the same step. held_ is emptied
    // without sending releases, as no device is left to send them to.
    if (device_) device_ = ei_device_unref(device_);
    resumed_ = false;
    emulating_ = false;
    held_.clear();
}

void RemoteInput::drop_connection() {
    // Also fit for a connection that got only part of the way: device, seat, source, context and
    // subscription are each checked first. The source watches ei_'s descriptor and calls
    // dispatch(), so it goes before ei_; the subscription goes before the session is closed, so no
    // Closed signal can come back to end().
    drop_device();
    if (seat_) seat_ = ei_seat_unref(seat_);
    if (ei_source_) {
        g_source_destroy(ei_source_);
        g_source_unref(ei_source_);
        ei_source_ = nullptr;
    }
    if (ei_) ei_ = ei_unref(ei_);
    keymap_.reset();
    modifiers_ = 0;
    group_ = 0;
    if (closed_subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), closed_subscription_);
    closed_subscription_ = 0;
    close_session(bus_.get(), session_);
    session_.clear();
}

void RemoteInput::end(const std::string & reason) {
    // The session's Closed signal and the EI disconnection come for the same end: one counts.
    if (!live_) return;
    live_ = false;
    // At once, so that send_key() and open_keyboard() fail from now on and a flush() in progress
    // stops waiting.
    drop_device();
    not_ready_ = reason;
    // Later: this may run inside the EI connection's own dispatch, which needs it still.
    thread_.post([this, reason] {
        drop_connection();
        // At the first end renewed_ is false and a new session is asked for; at the second it is
        // true, and stays so, and the ended hook is called. A refused renewal goes through
        // refuse() instead.
        if (renewed_) {
            if (hooks_.ended) hooks_.ended(reason);
            return;
        }
        renewed_ = true;
        log_line("[inject] " + reason + "; asking the desktop for a new session");
        not_ready_ = reason + "; a new session is being asked for";
        connect();
    });
}

bool RemoteInput::ready() {
    bool answer = false;
    thread_.run([&] { answer = device_ && resumed_ && keymap_; });
    return answer;
}

bool RemoteInput::modifiers_held() {
    bool held = false;
    thread_.run([&] { held = keymap_ && (modifiers_ & keymap_->held_modifier_mask()) != 0; });
    return held;
}

Result<std::unique_ptr<Keyboard>> RemoteInput::open_keyboard() {
    // Stays the answer when the thread stops before it runs the work.
    Status opened = Error{"the program is stopping"};
    thread_.run([&] {
        if (!device_ || !resumed_ || !keymap_) {
            opened = Error{not_ready_ == "" ? "the desktop's keyboard is not ready" : not_ready_};
            return;
        }
        // The number must rise with each start of emulation: 1, then 2. It is not set back for a
        // new session.
        ei_device_start_emulating(device_, ++sequence_);
        emulating_ = true;
        opened = {};
    });
    if (!opened) return Error{opened.error()};
    return std::unique_ptr<Keyboard>(new EiKeyboard(*this));
}

Status RemoteInput::send_key(uint32_t key, bool press) {
    if (!device_ || !emulating_) return Error{not_ready_};
    ei_device_keyboard_key(device_, key, press);
    // Each key gets a frame of its own, which marks its events as belonging together, so a press
    // and its release stay two steps.
    ei_device_frame(device_, ei_now(ei_));
    if (press)
        held_.insert(key);
    else
        held_.erase(key);
    return {};
}

Status RemoteInput::send_strokes(const std::vector<KeyStroke> & strokes) {
    for (const KeyStroke & stroke : strokes) {
        // Modifiers are released in the reverse of the order they were pressed. Shift and AltGr
        // with a key give: Shift down, AltGr down, key down, key up, AltGr up, Shift up.
        for (uint32_t modifier : stroke.modifiers)
            if (Status sent = send_key(modifier, true); !sent) return sent;
        if (Status sent = send_key(stroke.key, true); !sent) return sent;
        if (Status sent = send_key(stroke.key, false); !sent) return sent;
        for (auto it = stroke.modifiers.rbegin(); it != stroke.modifiers.rend(); ++it)
            if (Status sent = send_key(*it, false); !sent) return sent;
    }
    return {};
}

// Waits until the desktop confirms it handled everything sent so far.
void RemoteInput::flush() {
    if (!ei_) return;
    struct ei_ping * ping = ei_new_ping(ei_);
    if (!ping) return;
    // Taken before the ping goes out, so that only a later pong counts: with 3 here the wait ends
    // at 4. A lost device ends it too, since no pong would come.
    const uint64_t before = pongs_;
    ei_ping(ping);
    ei_ping_unref(ping);
    thread_.wait([&] { return pongs_ > before || !device_; }, kFlushLimitMs);
}

void RemoteInput::close_keyboard() {
    if (!device_ || !emulating_) return;
    // A copy, as send_key() erases from held_ while this walks the keys. They are released from
    // the highest key code down, not by the order of pressing.
    const std::set<uint32_t> held = held_;
    for (auto it = held.rbegin(); it != held.rend(); ++it) static_cast<void>(send_key(*it, false));
    flush();
    // Looked at again: flush() turns the context, and the events or posted work it runs may have
    // dropped the device.
    if (device_ && emulating_) ei_device_stop_emulating(device_);
    emulating_ = false;
}

}  // namespace quorvel::portal
