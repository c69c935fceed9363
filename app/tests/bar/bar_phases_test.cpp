// The bar's phases, visibility and idle timers on a clock the test moves.
#include "bar/bar_phases.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/dictation_fakes.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(HudSettingsTest, FallsBackPerSetting) {
    const struct {
        const char * json;
        bool hud, idle_visible;
        uint64_t hide_s;
    } cases[] = {
        {R"({})", true, true, 8},
        {R"({"hud": false, "hud_idle_visible": false, "hud_idle_hide_s": 0})", false, false, 0},
        {R"({"hud": "no", "hud_idle_visible": 0, "hud_idle_hide_s": 3})", true, true, 3},
        {R"({"hud_idle_hide_s": 2.5})", true, true, 8},
        {R"({"hud_idle_hide_s": -1})", true, true, 8},
        {R"({"hud_idle_hide_s": "5"})", true, true, 8},
    };
    for (const auto & c : cases) {
        const HudSettings hud = hud_settings(merge_config(AppConfig::parse(c.json)));
        EXPECT_EQ(hud.hud, c.hud) << c.json;
        EXPECT_EQ(hud.idle_visible, c.idle_visible) << c.json;
        EXPECT_EQ(hud.idle_hide_s, c.hide_s) << c.json;
    }
}

class BarPhasesTest : public ::testing::Test {
  protected:
    test::DictationRig rig;
    BarPhases & bar = rig.bar;
};

TEST_F(BarPhasesTest, VisibilityFollowsThePhaseAndTheSettings) {
    const struct {
        const char * config;
        BarPhase phase;
        bool visible;
    } cases[] = {
        {"{}", BarPhase::Idle, true},
        {"{}", BarPhase::Done, true},
        {R"({"hud": false})", BarPhase::Recording, false},
        {R"({"hud": false})", BarPhase::Idle, false},
        {R"({"hud_idle_visible": false})", BarPhase::Idle, false},
        {R"({"hud_idle_visible": false})", BarPhase::Recording, true},
    };
    uint64_t generation = 0;
    for (const auto & c : cases) {
        rig.write_config(c.config);
        EXPECT_EQ(bar.set_bar_phase(c.phase, "t"), ++generation);
        EXPECT_EQ(rig.window.visible(), c.visible) << c.config << " " << bar_phase_name(c.phase);
        // A hidden bar's page still gets every phase.
        EXPECT_EQ(
            rig.window.payloads().back(),
            AppConfig::parse(std::string(R"({"phase":")") + std::string(bar_phase_name(c.phase)) + R"(","text":"t"})"));
    }
}

TEST_F(BarPhasesTest, IdleTimerActsOnlyWhileItsGenerationIsCurrent) {
    // Result shown, back to idle after 2.2 s, hidden 8 s later.
    bar.spawn_bar_idle_timer(kResultShownFor, bar.set_bar_phase(BarPhase::Done, "hi"));
    rig.scheduler.settle();
    rig.scheduler.advance(2199ms);
    rig.scheduler.settle();
    EXPECT_EQ(rig.window.phases(), (std::vector<std::string>{"done: hi"}));
    rig.scheduler.advance(1ms);
    rig.scheduler.settle();
    EXPECT_EQ(rig.window.phases(), (std::vector<std::string>{"done: hi", "idle"}));
    EXPECT_EQ(rig.window.visible(), true);
    rig.scheduler.advance(8s);
    rig.scheduler.settle();
    EXPECT_EQ(rig.window.visible(), false);
    EXPECT_EQ(rig.scheduler.sleeping(), 0u);

    // A new phase within 2.2 s: the timer does nothing.
    bar.spawn_bar_idle_timer(kResultShownFor, bar.set_bar_phase(BarPhase::Done, "again"));
    rig.scheduler.settle();
    bar.set_bar_phase(BarPhase::Recording);
    rig.scheduler.advance(kResultShownFor);
    rig.scheduler.settle();
    EXPECT_EQ(rig.window.phases().back(), "recording");

    // A new phase during the idle hide delay: the bar is not hidden.
    bar.spawn_bar_idle_timer(0ns, bar.bar_generation());
    rig.scheduler.settle();
    EXPECT_EQ(rig.window.phases().back(), "idle");
    bar.set_bar_phase(BarPhase::Recording);
    rig.scheduler.advance(8s);
    rig.scheduler.settle();
    EXPECT_EQ(rig.window.visible(), true);
    EXPECT_EQ(rig.scheduler.sleeping(), 0u);
}

TEST_F(BarPhasesTest, NoHideDelayKeepsTheIdleBarShowing) {
    rig.write_config(R"({"hud_idle_hide_s": 0})");
    bar.spawn_bar_idle_timer(kResultShownFor, bar.set_bar_phase(BarPhase::Done, "x"));
    rig.scheduler.settle();
    rig.scheduler.advance(kResultShownFor);
    rig.scheduler.settle();
    EXPECT_EQ(rig.window.phases().back(), "idle");
    EXPECT_EQ(rig.window.visible(), true);
    EXPECT_EQ(rig.scheduler.sleeping(), 0u);  // no hide is waiting
}

// A failed load keeps dictation off: wherever the bar would go back to idle it keeps the
// sentence, and never hides, until the failure no longer holds.
TEST_F(BarPhasesTest, AStandingLoadErrorTakesTheIdlePhasesPlace) {
    const std::string kMissing = "The speech model is missing. Press Retry in the Quorvel window to download it.";
    const auto settle_for = [&](std::chrono::nanoseconds time) {
        rig.scheduler.settle();
        rig.scheduler.advance(time);
        rig.scheduler.settle();
    };
    // The loader failed before the start-up's idle phase and its timer came.
    ASSERT_TRUE(rig.engine.load_error.set(kMissing));
    bar.set_bar_phase(BarPhase::Error, kMissing);
    bar.spawn_bar_idle_timer(0ns, bar.set_bar_phase(BarPhase::Idle));
    settle_for(8s);
    EXPECT_EQ(rig.window.phases(),
              (std::vector<std::string>{"error: " + kMissing, "error: " + kMissing, "error: " + kMissing}));
    EXPECT_EQ(rig.window.visible(), true);
    EXPECT_EQ(rig.scheduler.sleeping(), 0u);

    // A hold and its result come and go; the sentence comes back.
    bar.set_bar_phase(BarPhase::Recording);
    bar.spawn_bar_idle_timer(kResultShownFor, bar.set_bar_phase(BarPhase::Error, "mic error: x"));
    settle_for(kResultShownFor + 8s);
    EXPECT_EQ(rig.window.phases().back(), "error: " + kMissing);
    EXPECT_EQ(rig.window.visible(), true);

    // Another error shown meanwhile is not the load's: it stays when the load's ends.
    bar.set_bar_phase(BarPhase::Error, "F9 is in use by another app");
    ASSERT_TRUE(rig.engine.load_error.set(std::nullopt));
    bar.standing_error_changed();
    settle_for(8s);
    EXPECT_EQ(rig.window.phases().back(), "error: F9 is in use by another app");

    // A new load clears the sentence: the bar goes back to idle and hides as idle does.
    ASSERT_TRUE(rig.engine.load_error.set(kMissing));
    bar.set_bar_phase(BarPhase::Error, kMissing);
    ASSERT_TRUE(rig.engine.load_error.set(std::nullopt));
    const size_t before = rig.window.phases().size();
    bar.standing_error_changed();
    bar.standing_error_changed();  // no longer shown: nothing more
    settle_for(7s);
    EXPECT_EQ(rig.window.phases().size(), before + 1);
    EXPECT_EQ(rig.window.phases().back(), "idle");
    EXPECT_EQ(rig.window.visible(), true);
    settle_for(1s);
    EXPECT_EQ(rig.window.visible(), false);
}

TEST_F(BarPhasesTest, PhasesReachTheWindowInGenerationOrder) {
    // Threads set phases at once; an older phase never arrives after a newer one.
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<std::pair<uint64_t, std::string>>> set(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = std::to_string(t) + "/" + std::to_string(i);
                set[t].emplace_back(bar.set_bar_phase(BarPhase::Recording, text), text);
            }
        });
    for (auto & t : threads) t.join();
    std::map<std::string, uint64_t> generation_of;
    for (const auto & s : set)
        for (const auto & [g, text] : s) generation_of[text] = g;
    const auto payloads = rig.window.payloads();
    ASSERT_EQ(payloads.size(), size_t{kThreads * kEach});
    for (size_t i = 0; i < payloads.size(); ++i)
        ASSERT_EQ(generation_of.at(payloads[i]["text"].get<std::string>()), i + 1) << i;
}

}  // namespace
}  // namespace quorvel
