/*
 * Drives the two halves of a function-key hot key against fakes. reregister_hotkey moves a
 * registration from one key to another through GlobalShortcuts, and the fake records the order of
 * the calls and refuses chosen keys. FunctionKeyHold turns raw presses and releases into one down
 * and one up for its listener, and a reset makes it forget a key that is still held.
 */
#include "hotkey/hotkey_registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkey/function_key_hold.h"
#include "hotkey/recording_listener.h"

namespace quorvel {
namespace {

// Records the facility's calls as "+F9" / "-F9"; keys in `taken` fail to register.
class FakeShortcuts : public GlobalShortcuts {
  public:
    std::vector<std::string> calls;
    std::vector<int> taken;
    // The call is recorded before the refusal, so failed attempts show up in the expected order
    // too.
    Status register_key(FunctionKey key) override {
        calls.push_back("+" + key.name());
        for (const int t : taken) {
            if (t == key.number) return Error{"BadAccess"};
        }
        return {};
    }
    // Fails on every call, so each row with "-F9" also proves that a failed unregister does not
    // stop the move.
    Status unregister_key(FunctionKey key) override {
        calls.push_back("-" + key.name());
        return Error{"ignored"};
    }
};

// The old key is released before the new one is tried, and only if it was registered. When F10 is
// taken, F9 is registered again; if that fails as well, code stays 9 but registered becomes false,
// and the error still names F10.
TEST(HotkeyRegistrationTest, Reregister) {
    const struct {
        const char * name;
        HotkeyState before;
        int key;
        std::vector<int> taken;
        std::vector<std::string> calls;
        HotkeyState after;
        const char * error;  // nullptr: success
        bool forgot_held;
    } cases[] = {
        {"same key while registered", {{9}, true}, 9, {}, {}, {{9}, true}, nullptr, false},
        {"same key not registered", {{9}, false}, 9, {}, {"+F9"}, {{9}, true}, nullptr, true},
        {"new key", {{9}, true}, 10, {}, {"-F9", "+F10"}, {{10}, true}, nullptr, true},
        {"new key, old never registered", {{9}, false}, 10, {}, {"+F10"}, {{10}, true}, nullptr, true},
        {"new key taken: old key back",
         {{9}, true},
         10,
         {10},
         {"-F9", "+F10", "+F9"},
         {{9}, true},
         "hotkey F10 is in use by another app (BadAccess)",
         false},
        {"new key taken, old was not registered",
         {{9}, false},
         10,
         {10},
         {"+F10"},
         {{9}, false},
         "hotkey F10 is in use by another app (BadAccess)",
         false},
        {"new key taken and old key lost meanwhile",
         {{9}, true},
         10,
         {9, 10},
         {"-F9", "+F10", "+F9"},
         {{9}, false},
         "hotkey F10 is in use by another app (BadAccess)",
         false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        FakeShortcuts shortcuts;
        shortcuts.taken = c.taken;
        HotkeyState state = c.before;
        bool forgot = false;
        // The callback must run only when a new registration succeeded, not when the key was
        // already registered or the attempt failed.
        const Status status = reregister_hotkey(state, FunctionKey{c.key}, shortcuts, [&] { forgot = true; });
        EXPECT_EQ(shortcuts.calls, c.calls);
        EXPECT_EQ(state.code, c.after.code);
        EXPECT_EQ(state.registered, c.after.registered);
        EXPECT_EQ(status.ok(), c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(status.error(), c.error);
        }
        EXPECT_EQ(forgot, c.forgot_held);
    }
}

// In the expected calls d is key down and u is key up. A reset sends no u, so in "pxpr" the second
// press counts as a new hold and gives another d.
TEST(FunctionKeyHoldTest, OneHoldPerPressAndRelease) {
    const struct {
        const char * events;  // p(ressed), r(eleased), x (reset)
        const char * calls;
    } cases[] = {
        {"pr", "du"},
        {"pppppr", "du"},  // auto-repeat while down
        {"prpr",
         "du"
         "du"},
        {"r", ""},
        {"prr", "du"},
        {"pxpr",
         "d"
         "du"},  // the registration moved while the key was down
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.events);
        test::RecordingListener listener;
        FunctionKeyHold hold(listener);
        for (const char * e = c.events; *e; ++e) {
            if (*e == 'p') hold.pressed();
            if (*e == 'r') hold.released();
            if (*e == 'x') hold.reset();
        }
        EXPECT_EQ(listener.calls, c.calls);
    }
}

}  // namespace
}  // namespace quorvel
