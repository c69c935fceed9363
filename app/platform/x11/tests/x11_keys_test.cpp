// The key adapters against a real X server (run inside the desktop rig), with keys sent by xte as
// plain XTest events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "hotkey/function_key_hold.h"
#include "hotkey/hotkey_registration.h"
#include "hotkey/modifier_hold.h"
#include "hotkey_grab.h"
#include "hotkey_x11_connection.h"
#include "modifier_raw_keys.h"

namespace quorvel {
namespace {

// Writes d(own), u(p) and c(ancel) as the adapters' threads report them.
class WaitingListener : public HoldKeyListener {
  public:
    void key_down() override { add('d'); }
    void key_up() override { add('u'); }
    void hold_cancelled() override { add('c'); }

    // The calls once there are as many as `expected` has (or after a generous time).
    std::string wait_for(const std::string & expected) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= expected.size(); });
        return calls_;
    }

  private:
    void add(char c) {
        std::lock_guard lock(mutex_);
        calls_ += c;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string calls_;
};

void xte(const std::string & commands) { ASSERT_EQ(std::system(("xte " + commands).c_str()), 0) << commands; }

class X11KeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto grab = X11HotkeyGrab::open(function_key_);
        ASSERT_TRUE(grab) << grab.error();
        grab_ = std::move(*grab);
        ASSERT_TRUE(reregister_hotkey(hotkey_, FunctionKey{9}, *grab_, [] {}));
        hold_keys_.store({"fn", "right_option"});
        auto tap = X11ModifierKeys::start(modifier_keys_);
        ASSERT_TRUE(tap) << tap.error();
        tap_ = std::move(*tap);
    }

    WaitingListener listener_;
    FunctionKeyHold function_key_{listener_};
    std::unique_ptr<X11HotkeyGrab> grab_;
    HotkeyState hotkey_;
    ModifierKeyList hold_keys_;
    std::atomic<bool> capture_armed_{false};
    std::atomic<bool> toggle_mode_{false};
    ModifierHoldKeys modifier_keys_{hold_keys_, capture_armed_, [this] { return toggle_mode_.load(); }, listener_};
    std::unique_ptr<X11ModifierKeys> tap_;
};

TEST_F(X11KeysTest, FunctionKeyHold) {
    xte("'keydown F9' 'usleep 300000' 'keyup F9'");
    EXPECT_EQ(listener_.wait_for("du"), "du");
}

TEST_F(X11KeysTest, FunctionKeyWithLocksOn) {
    std::string expected;
    for (const std::string locks : {"'key Caps_Lock'", "'key Num_Lock'", "'key Caps_Lock' 'key Num_Lock'"}) {
        SCOPED_TRACE(locks);
        // The same keys again turn the locks off for the next case.
        xte(locks + " 'keydown F9' 'usleep 100000' 'keyup F9' " + locks);
        expected += "du";
        EXPECT_EQ(listener_.wait_for(expected), expected);
    }
}

TEST_F(X11KeysTest, AutoRepeatGivesOneHold) {
    // Repeats start after 250 ms, so the long hold certainly repeats; the short hold after it
    // shows that nothing else was reported in between.
    ASSERT_EQ(std::system("xset r on r rate 250 30"), 0);
    xte("'keydown F9' 'usleep 1500000' 'keyup F9' 'keydown F9' 'keyup F9'");
    EXPECT_EQ(listener_.wait_for("dudu"), "dudu");
}

TEST_F(X11KeysTest, KeyGrabbedByAnotherClient) {
    auto other = x11::open_key_connection();
    ASSERT_TRUE(other);
    Display * d = other->get();
    XGrabKey(d, XKeysymToKeycode(d, XK_F10), 0, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);

    const Status status = reregister_hotkey(hotkey_, FunctionKey{10}, *grab_, [] {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind("hotkey F10 is in use by another app (BadAccess", 0), 0u) << status.error();
    EXPECT_EQ(hotkey_.code, FunctionKey{9});
    EXPECT_TRUE(hotkey_.registered);
    // F10 is the other client's; F9 still holds.
    xte("'keydown F10' 'keyup F10' 'keydown F9' 'usleep 100000' 'keyup F9'");
    EXPECT_EQ(listener_.wait_for("du"), "du");

    // Let go on the same connection: the server may notice a closed connection only later.
    XUngrabKey(d, XKeysymToKeycode(d, XK_F10), 0, DefaultRootWindow(d));
    XSync(d, False);
    ASSERT_TRUE(reregister_hotkey(hotkey_, FunctionKey{10}, *grab_, [] {}));
    xte("'keydown F9' 'keyup F9' 'keydown F10' 'usleep 100000' 'keyup F10'");
    EXPECT_EQ(listener_.wait_for("dudu"), "dudu");
}

TEST_F(X11KeysTest, ModifierHold) {
    xte("'keydown Alt_R' 'usleep 300000' 'keyup Alt_R'");
    EXPECT_EQ(listener_.wait_for("du"), "du");
}

TEST_F(X11KeysTest, ChordCancelsTheHold) {
    xte("'keydown Alt_R' 'key e' 'keyup Alt_R'");
    EXPECT_EQ(listener_.wait_for("dc"), "dc");
}

TEST_F(X11KeysTest, EachModifierKeyByItsName) {
    hold_keys_.store({"left_option", "right_command"});
    xte("'keydown Alt_R' 'keyup Alt_R' 'keydown Alt_L' 'keyup Alt_L' 'keydown Super_R' 'keyup Super_R'");
    EXPECT_EQ(listener_.wait_for("dudu"), "dudu");
}

TEST_F(X11KeysTest, ToggleModeActsOnRelease) {
    toggle_mode_ = true;
    xte("'keydown Alt_R' 'keyup Alt_R' 'keydown Alt_R' 'key e' 'keyup Alt_R' 'keydown Alt_R' 'keyup Alt_R'");
    EXPECT_EQ(listener_.wait_for("dudu"), "dudu");
}

TEST_F(X11KeysTest, ModifierHoldWhileAnotherClientGrabsTheKeyboard) {
    auto other = x11::open_key_connection();
    ASSERT_TRUE(other);
    Display * d = other->get();
    ASSERT_EQ(XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XSync(d, False);
    xte("'keydown Alt_R' 'usleep 100000' 'keyup Alt_R'");
    EXPECT_EQ(listener_.wait_for("du"), "du");
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
}

}  // namespace
}  // namespace quorvel
