/*
 * Runs probe_worker() on a fake input and records the events it sends. The worker sleeps for the
 * given delay, injects one line by each method in the order of kInjectMethods with an event after
 * each, then sends a closing event with a null payload. RecordedEvents stamps the events with the
 * fake's virtual time, so the gaps between steps can be checked without real waiting.
 */
#include "inject/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fake_input.h"

namespace quorvel {
namespace {

// input must be set before the probe runs, because emit() reads its clock. events and at grow
// together, so one index serves both.
struct RecordedEvents : ProbeEvents {
    test::FakeInput * input = nullptr;
    // Name, payload and the virtual time it was sent at.
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::chrono::milliseconds> at;
    void emit(std::string_view name, const Json & payload) override {
        events.emplace_back(std::string(name), payload);
        at.push_back(input->elapsed());
    }
};

TEST(ProbeTest, FourNumberedStepsByEachMethodInOrderThenDone) {
    test::FakeInput input;
    RecordedEvents sink;
    sink.input = &input;
    probe_worker(input, sink, 5);

    ASSERT_EQ(sink.events.size(), 5u);
    const char * ids[] = {"type-text", "type-keys", "clipboard-paste", "clipboard-only"};
    const char * labels[] = {"typed text", "typed per key", "clipboard + Ctrl+V", "clipboard only"};
    std::string lines;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto & [name, payload] = sink.events[static_cast<size_t>(i)];
        EXPECT_EQ(name, "probe-step");
        std::string line = "[" + std::to_string(i + 1) + "] " + labels[i] + " tamsik spike ok — café 日本語 🎤\n";
        EXPECT_EQ(probe_step_text(kInjectMethods[static_cast<size_t>(i)]), line);
        // The clipboard-only line is left out, as it is put on the clipboard and not typed.
        if (i < 3) lines += line;
        ASSERT_EQ(payload.size(), 3u);
        EXPECT_EQ(payload.begin().key(), "index");
        EXPECT_EQ(payload["index"], i + 1);
        EXPECT_EQ(payload["total"], 4);
        EXPECT_EQ(payload["report"]["method"], ids[i]);
        EXPECT_EQ(payload["report"]["label"], labels[i]);
        EXPECT_EQ(payload["report"]["ok"], true);
        // 34 is the fixed part of the line in characters: 4 for the number and its blank, 30 from
        // the blank after the label to the newline.
        EXPECT_EQ(payload["report"]["chars"], std::string(labels[i]).size() + 34);
        if (i > 0) {
            // A lower bound, since the step's own waits add to the pause.
            EXPECT_GE(sink.at[static_cast<size_t>(i)] - sink.at[static_cast<size_t>(i) - 1],
                      std::chrono::milliseconds(700));
        }
    }
    // The first key no earlier than the delay plus the modifier wait.
    EXPECT_EQ(input.calls[0], "sleep 5000");
    EXPECT_EQ(sink.events[4].first, "probe-done");
    EXPECT_TRUE(sink.events[4].second.is_null());
    EXPECT_EQ(input.typed(), lines);
    EXPECT_EQ(*input.clipboard_text(), probe_step_text(InjectMethod::ClipboardOnly));
}

TEST(ProbeTest, FailedStepsAreReportedAndTheProbeGoesOn) {
    test::FakeInput input;
    input.keyboard_error = "no XTEST";
    RecordedEvents sink;
    sink.input = &input;
    probe_worker(input, sink, 0);
    ASSERT_EQ(sink.events.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink.events[static_cast<size_t>(i)].second["report"]["ok"], false);
        EXPECT_EQ(sink.events[static_cast<size_t>(i)].second["report"]["error"], "keyboard init failed: no XTEST");
    }
    // Clipboard-only needs no keyboard, so it succeeds after three failures.
    EXPECT_EQ(sink.events[3].second["report"]["ok"], true);
    // rfind at position 0 is a prefix test: with a delay of 0 the long sleep must not come first.
    EXPECT_EQ(input.calls[0].rfind("sleep 5000", 0), std::string::npos);
}

}  // namespace
}  // namespace quorvel
