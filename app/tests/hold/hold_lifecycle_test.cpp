// Holds from key-down to "hold-ended" through the real worker and a real parakeet engine that
// spells "hello world", with a fake microphone, injector and bar window.
#include "hold/hold_lifecycle.h"

#include <gtest/gtest.h>

#include "history/stats.h"
#include "support/dictation_fakes.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using HoldTest = test::HelloWorldEngineTest;

TEST_F(HoldTest, TranscribedHoldGoesFromKeyToHistoryAndBack) {
    auto rig = new_rig();
    ::testing::internal::CaptureStderr();
    rig->holds.on_key_down();
    EXPECT_EQ(rig->shell.events_copy(),
              (std::vector<std::pair<std::string, AppConfig>>{{"hold-started", AppConfig::parse(R"({"at_ms":0})")}}));
    EXPECT_EQ(rig->window.phases(), Strings{"recording"});
    rig->capture.speak(test::speech(1.0));
    rig->scheduler.advance(1500ms);
    rig->holds.on_key_up();
    // The Stop went out with the key-up, before any worker could run.
    EXPECT_EQ(rig->capture.commands, (Strings{"start", "stop"}));
    rig->scheduler.settle();
    const Strings log = test::hotkey_lines(::testing::internal::GetCapturedStderr());

    EXPECT_EQ(rig->shell.event_names(), (Strings{"hold-started", "history-changed", "stats-changed", "hold-ended"}));
    EXPECT_EQ(rig->shell.payloads("hold-ended").at(0),
              AppConfig::parse(R"({"held_ms":1500,"too_short":false,"report":{"method":"type-text",)"
                               R"("label":"typed text","ok":true,"elapsed_ms":7,"chars":11,"error":null},)"
                               R"("text":"Hello world"})"));
    EXPECT_EQ(rig->window.phases(), (Strings{"recording", "transcribing", "done: Hello world"}));
    ASSERT_EQ(rig->injector.injected.size(), 1u);
    EXPECT_EQ(rig->injector.injected[0].second, "Hello world");
    EXPECT_EQ(test::read_bytes(rig->history_file()),
              R"({"ts":"2024-03-05T09:05:08+01:00","mode":"dictate","text":"Hello world","ms":0})"
              "\n");
    const auto totals = load_totals(rig->stats_file());
    ASSERT_TRUE(totals.ok()) << totals.error();
    EXPECT_EQ(totals->dictations, 1u);
    EXPECT_EQ(totals->words, 2u);
    EXPECT_EQ(totals->audio_secs, 1.0);
    EXPECT_EQ(log, (Strings{"[hotkey] 1.0s of audio -> 11 chars in 0ms",
                            "[hotkey] split: stop 0ms, resample/trim 0ms, engine 0ms, clean-up 0ms, history 0ms, injection 0ms"}));

    // The text stays 2.2 s, then the bar is idle, and hidden 8 s later.
    rig->scheduler.advance(2199ms);
    rig->scheduler.settle();
    EXPECT_EQ(rig->window.phases().back(), "done: Hello world");
    rig->scheduler.advance(1ms);
    rig->scheduler.settle();
    EXPECT_EQ(rig->window.phases().back(), "idle");
    EXPECT_EQ(rig->window.visible(), true);
    rig->scheduler.advance(8s);
    rig->scheduler.settle();
    EXPECT_EQ(rig->window.visible(), false);
    EXPECT_FALSE(rig->holds.state().start.has_value());
}

TEST_F(HoldTest, TooShortAndCancelledHoldsStoreNothing) {
    const struct {
        const char * what;
        std::chrono::milliseconds held;
        double seconds;
        bool cancel;
        bool too_short;
    } cases[] = {
        {"held 119 ms", 119ms, 1.0, false, true},
        {"0.29 s of audio", 120ms, 0.29, false, true},
        {"no audio", 500ms, 0, false, true},
        {"cancelled", 500ms, 1.0, true, true},
        {"held 120 ms with 0.3 s", 120ms, 0.3, false, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = new_rig();
        ::testing::internal::CaptureStderr();
        rig->holds.on_key_down();
        rig->capture.speak(test::speech(c.seconds));
        rig->scheduler.advance(c.held);
        if (c.cancel)
            rig->holds.abort_hold();
        else
            rig->holds.on_key_up();
        rig->scheduler.settle();
        const Strings log = test::hotkey_lines(::testing::internal::GetCapturedStderr());
        EXPECT_EQ(rig->capture.commands, (Strings{"start", "stop"}));
        const HoldState state = rig->holds.state();
        EXPECT_FALSE(state.held);
        EXPECT_FALSE(state.start.has_value());
        const auto ended = rig->shell.payloads("hold-ended");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0]["held_ms"], c.held.count());
        EXPECT_EQ(ended[0]["too_short"], c.too_short);
        if (!c.too_short) continue;
        EXPECT_EQ(ended[0], AppConfig::parse(R"({"held_ms":)" + std::to_string(c.held.count()) +
                                             R"(,"too_short":true,"report":null})"));
        // Straight back to idle, never "transcribing"; nothing logged, stored or typed.
        EXPECT_EQ(rig->window.phases(), (Strings{"recording", "idle"}));
        EXPECT_EQ(rig->shell.event_names(), (Strings{"hold-started", "hold-ended"}));
        EXPECT_TRUE(log.empty()) << log[0];
        EXPECT_FALSE(fs::exists(rig->history_file()));
        EXPECT_FALSE(fs::exists(rig->stats_file()));
        EXPECT_TRUE(rig->injector.injected.empty());
    }
}

TEST_F(HoldTest, KeySequences) {
    auto rig = new_rig();
    auto & holds = rig->holds;
    const auto ended = [&] { return rig->shell.payloads("hold-ended").size(); };

    // A key-up with no key-down, and a finish with nothing recording, do nothing.
    holds.on_key_up();
    holds.finish_hold();
    holds.abort_hold();
    rig->scheduler.settle();
    EXPECT_TRUE(rig->shell.events.empty());
    EXPECT_TRUE(rig->capture.commands.empty());

    // A repeated key-down starts nothing more; the method chosen during the hold applies.
    holds.on_key_down();
    holds.on_key_down();
    rig->capture.speak(test::speech(1.0));
    rig->method.set(InjectMethod::ClipboardPaste);
    rig->scheduler.advance(300ms);
    holds.on_key_up();
    rig->scheduler.settle();
    EXPECT_EQ(rig->capture.commands, (Strings{"start", "stop"}));
    EXPECT_EQ(rig->shell.payloads("hold-started").size(), 1u);
    ASSERT_EQ(rig->injector.injected.size(), 1u);
    EXPECT_EQ(rig->injector.injected[0].first, InjectMethod::ClipboardPaste);

    // Toggle mode: the first press starts, releases do nothing, the second press finishes.
    rig->write_config(R"({"toggle_mode": true})");
    rig->capture.commands.clear();
    holds.on_key_down();
    holds.on_key_up();
    rig->capture.speak(test::speech(1.0));
    rig->scheduler.advance(700ms);
    EXPECT_EQ(rig->capture.commands, Strings{"start"});
    holds.on_key_down();
    EXPECT_EQ(rig->capture.commands, (Strings{"start", "stop"}));
    holds.on_key_up();
    rig->scheduler.settle();
    ASSERT_EQ(ended(), 2u);
    EXPECT_EQ(rig->shell.payloads("hold-ended")[1]["held_ms"], 700);
    EXPECT_EQ(rig->shell.payloads("hold-ended")[1]["text"], "Hello world");

    // Toggle mode switched off during a recording: the next press is swallowed, its release ends it.
    rig->capture.commands.clear();
    holds.on_key_down();
    holds.on_key_up();
    rig->capture.speak(test::speech(1.0));
    rig->write_config(R"({"toggle_mode": false})");
    holds.on_key_down();
    EXPECT_EQ(rig->capture.commands, Strings{"start"});
    rig->scheduler.advance(400ms);
    holds.on_key_up();
    rig->scheduler.settle();
    EXPECT_EQ(rig->capture.commands, (Strings{"start", "stop"}));
    ASSERT_EQ(ended(), 3u);
    EXPECT_EQ(rig->shell.payloads("hold-ended")[2]["too_short"], false);

    // A hot-key change lets go of the key: its release does nothing, the recording goes on until
    // the next use of a hold key ends it.
    rig->capture.commands.clear();
    holds.on_key_down();
    holds.clear_held();
    holds.on_key_up();
    EXPECT_EQ(rig->capture.commands, Strings{"start"});
    holds.on_key_down();
    rig->capture.speak(test::speech(1.0));
    rig->scheduler.advance(400ms);
    holds.on_key_up();
    rig->scheduler.settle();
    EXPECT_EQ(rig->capture.commands, (Strings{"start", "stop"}));
    EXPECT_EQ(ended(), 4u);
    EXPECT_EQ(rig->shell.payloads("hold-started").size(), 4u);
}

}  // namespace
}  // namespace quorvel
