/*
 * Runs short scripts of keyboard events through ModifierHoldKeys and compares the calls its
 * listener received, written as d for down, u for up and c for cancel. Each Step becomes a
 * TapEvent through event_of, or flips the armed flag between two events. The detector consults the
 * configured key list, the armed flag and a toggle-mode callback, so the tests can change any of
 * them from outside while it is in use.
 */
#include "hotkey/modifier_hold.h"

#include <gtest/gtest.h>

#include "hotkey/recording_listener.h"

namespace quorvel {
namespace {

using Kind = TapEvent::Kind;

// One step of a script: an event, or a change of the arming in between.
struct Step {
    char what;  // 'P'/'R' hold key press/release, 'm'/'n' other modifier press/release,
                // 'k'/'l' other key press/release, 'A'/'a' arm/disarm the capture
    ModifierKey key = ModifierKey::right_option;
};

// For events other than the hold key, fn only fills the key field. Codes without a case, including
// 'l', become the release of an ordinary key, so 'A' and 'a' must be handled by the caller and
// never reach this function.
TapEvent event_of(const Step & s) {
    switch (s.what) {
        case 'P':
            return {Kind::hold_key, s.key, true};
        case 'R':
            return {Kind::hold_key, s.key, false};
        case 'm':
            return {Kind::other_modifier, ModifierKey::fn, true};
        case 'n':
            return {Kind::other_modifier, ModifierKey::fn, false};
        case 'k':
            return {Kind::other_key, ModifierKey::fn, true};
        default:
            return {Kind::other_key, ModifierKey::fn, false};
    }
}

constexpr auto RO = ModifierKey::right_option;
constexpr auto LO = ModifierKey::left_option;
constexpr auto RC = ModifierKey::right_command;

// In hold mode the press sends d at once, so a chord has to take it back with c, and the later
// release adds nothing. In toggle mode the listener hears nothing until a clean release, which
// then sends d and u together; a chord therefore leaves no trace. During a hold, releasing a
// letter is harmless, but releasing another modifier counts as a chord.
TEST(ModifierHoldTest, ScriptsInHoldAndToggleMode) {
    const struct {
        const char * name;
        std::vector<std::string> configured;
        std::vector<Step> steps;
        const char * hold_mode;    // listener calls in hold mode
        const char * toggle_mode;  // and in toggle mode
    } cases[] = {
        {"clean hold", {"right_option"}, {{'P'}, {'R'}}, "du", "du"},
        {"two clean holds", {"right_option"}, {{'P'}, {'R'}, {'P'}, {'R'}}, "dudu", "dudu"},
        {"chord with a letter", {"right_option"}, {{'P'}, {'k'}, {'l'}, {'R'}}, "dc", ""},
        {"another modifier pressed is a chord", {"right_option"}, {{'P'}, {'m'}, {'R'}}, "dc", ""},
        {"another modifier released is a chord", {"right_option"}, {{'m'}, {'P'}, {'n'}, {'R'}}, "dc", ""},
        {"a letter let go of during the hold is not a chord",
         {"right_option"},
         {{'k'}, {'P'}, {'l'}, {'R'}},
         "du",
         "du"},
        {"unconfigured hold key pressed during a hold is a chord",
         {"right_option"},
         {{'P'}, {'P', LO}, {'R', LO}, {'R'}},
         "dc",
         ""},
        {"repeated press of the active key", {"right_option"}, {{'P'}, {'P'}, {'P'}, {'R'}}, "du", "du"},
        {"unconfigured key starts nothing", {"right_option"}, {{'P', LO}, {'R', LO}}, "", ""},
        {"each known key when configured",
         {"left_option", "right_command"},
         {{'P', LO}, {'R', LO}, {'P', RC}, {'R', RC}},
         "dudu",
         "dudu"},
        {"second configured key during a hold is a chord",
         {"right_option", "left_option"},
         {{'P'}, {'P', LO}, {'R'}, {'R', LO}},
         "dc",
         ""},
        {"release without a press", {"right_option"}, {{'R'}, {'k'}}, "", ""},
        {"armed capture: press starts nothing, release does nothing", {"right_option"}, {{'A'}, {'P'}, {'R'}}, "", ""},
        {"armed during a hold: it ends as usual", {"right_option"}, {{'P'}, {'A'}, {'R'}}, "du", "du"},
        {"armed during a chorded hold: cancelled as usual", {"right_option"}, {{'P'}, {'A'}, {'k'}, {'R'}}, "dc", ""},
        {"disarmed again", {"right_option"}, {{'A'}, {'P'}, {'R'}, {'a'}, {'P'}, {'R'}}, "du", "du"},
        {"no configured key", {}, {{'P'}, {'R'}}, "", ""},
        {"names of another spelling are dropped", {"Right_Option", "right_shift", "Fn"}, {{'P'}, {'R'}}, "", ""},
        {"repeated names are kept", {"right_option", "right_option"}, {{'P'}, {'R'}}, "du", "du"},
    };
    for (const auto & c : cases) {
        for (const bool toggle : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (toggle ? " (toggle mode)" : " (hold mode)"));
            ModifierKeyList keys;
            keys.store(c.configured);
            std::atomic<bool> armed{false};
            test::RecordingListener listener;
            // Built anew for every script and mode, so no half-finished hold carries over into the
            // next run.
            ModifierHoldKeys hold(
                keys, armed, [&] { return toggle; }, listener);
            for (const auto & s : c.steps) {
                if (s.what == 'A' || s.what == 'a') {
                    // Arming affects new presses only: a hold that was already running when the
                    // flag was set still ends or is cancelled normally, and a press made while
                    // armed stays ignored through its release.
                    armed = s.what == 'A';
                } else {
                    hold.on_event(event_of(s));
                }
            }
            EXPECT_EQ(listener.calls, toggle ? c.toggle_mode : c.hold_mode);
        }
    }
}

TEST(ModifierHoldTest, ToggleModeIsReadOnlyForConfiguredKeys) {
    ModifierKeyList keys;
    keys.store({"right_option"});
    std::atomic<bool> armed{false};
    test::RecordingListener listener;
    int reads = 0;
    // The callback counts its calls and then returns false, which selects hold mode. Ordinary
    // keys, other modifiers and unconfigured hold keys must leave the count at 0; a configured key
    // adds one read for its press and one for its release, giving 2.
    ModifierHoldKeys hold(
        keys, armed, [&] { return ++reads, false; }, listener);
    for (const auto & s : std::vector<Step>{{'k'}, {'l'}, {'m'}, {'n'}, {'P', LO}, {'R', LO}})
        hold.on_event(event_of(s));
    EXPECT_EQ(reads, 0);
    hold.on_event(event_of({'P'}));
    hold.on_event(event_of({'R'}));
    EXPECT_EQ(reads, 2);
}

// Storing replaces the whole list instead of adding to it, so right_option is gone after the
// second call and an empty list leaves no key configured.
TEST(ModifierHoldTest, StoringAnotherListAppliesToTheNextPress) {
    ModifierKeyList keys;
    keys.store({"right_option"});
    EXPECT_TRUE(keys.contains(RO));
    keys.store({"fn", "right_command"});
    EXPECT_FALSE(keys.contains(RO));
    EXPECT_TRUE(keys.contains(ModifierKey::fn));
    EXPECT_TRUE(keys.contains(RC));
    keys.store({});
    EXPECT_FALSE(keys.contains(RC));
}

}  // namespace
}  // namespace quorvel
