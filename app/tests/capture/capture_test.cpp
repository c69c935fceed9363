/*
 * Exercises audio capture from the sample callbacks up to the worker thread, with a fake audio
 * input in place of a device. The first test covers the command channel alone. The tests after it
 * hold a Capture directly and call open, start and stop on the test's own thread, with a clock
 * that moves only when told to, and the last two run the real thread behind the channel. Exact log
 * text and the fake's counts of streams and plays show when the microphone is opened, played,
 * closed or reopened.
 */
#include "capture/capture_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/bar_level.h"
#include "capture/capture_channel.h"
#include "capture/fake_audio_input.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeAudioInput;

// Keeps each event as one string, so that a test compares name, payload and order in a single
// check. Emitting takes the mutex, so events may come from another thread; the tests that read the
// list do so without it, because there everything runs on the test's thread.
struct RecordingBar : BarEventTarget {
    std::mutex mutex;
    std::vector<std::string> events;  // "name payload"
    Status emit_to_bar(std::string_view event, const Json & payload) override {
        std::lock_guard lock(mutex);
        events.push_back(std::string(event) + " " + payload.dump());
        return {};
    }
};

// Time stands still until a test adds to t. The function returned by now() reads t through this,
// so the clock must outlive the Capture that was given it.
struct FakeClock {
    std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
    SteadyNow now() {
        return [this] { return t; };
    }
};

constexpr CaptureTiming kFast{std::chrono::milliseconds(20), std::chrono::milliseconds(0)};

class CaptureTest : public ::testing::Test {
  protected:
    FakeAudioInput audio;
    FakeClock clock;
    std::shared_ptr<RecordingBar> bar = std::make_shared<RecordingBar>();

    // Opens nothing yet: a test calls open() itself, after it has spoiled the device or begun to
    // catch the log. The Capture is built straight in the caller's variable, without a move.
    Capture make() { return Capture(audio, kFast, clock.now()); }

    // Runs the callback on the calling thread, so the samples have been dealt with when this
    // returns and no test has to wait for them.
    void feed(std::vector<float> samples) { audio.callbacks.on_f32(samples); }
};

TEST(CaptureChannelTest, StopAnswersWhenTheThreadIsGoneOrDropsTheReply) {
    {
        // Moving an end of the channel into a variable of an inner block destroys it at the
        // closing brace. Here the receiver is gone before the Stop is sent.
        auto [sender, receiver] = capture_channel();
        { auto gone = std::move(receiver); }
        auto answer = capture_stop(sender);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "capture thread is gone");
    }
    {
        // The receiver goes away with the Stop still queued.
        auto [sender, receiver] = capture_channel();
        auto owned = std::make_unique<CaptureReceiver>(std::move(receiver));
        std::thread dropper([&] {
            while (true) {
                auto got = owned->receive(10ms);
                // Timeouts are passed over, as the Stop may not have been sent yet. Once it
                // arrives, the break destroys it unanswered, and its reply goes with it; that is
                // what ends the wait in capture_stop.
                if (std::holds_alternative<CaptureCommand>(got)) break;
            }
            owned.reset();
        });
        auto answer = capture_stop(sender);
        dropper.join();
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "capture thread dropped the reply");
    }
    {
        auto [sender, receiver] = capture_channel();
        EXPECT_TRUE(std::holds_alternative<CaptureReceiver::Timeout>(receiver.receive(1ms)));
        // The copy keeps the channel open after the original sender goes, so the next wait times
        // out and does not report a closed channel.
        auto clone = sender;
        { auto gone = std::move(sender); }
        EXPECT_TRUE(std::holds_alternative<CaptureReceiver::Timeout>(receiver.receive(1ms)));
        capture_start(clone, nullptr);
        { auto gone = std::move(clone); }
        // A queued command is still delivered after the last sender went; then the channel is closed,
        // also for a wait that has no representable deadline.
        EXPECT_TRUE(std::holds_alternative<CaptureCommand>(receiver.receive(1ms)));
        EXPECT_TRUE(std::holds_alternative<CaptureReceiver::Closed>(
            receiver.receive(std::chrono::steady_clock::duration::max())));
    }
}

TEST_F(CaptureTest, StopWithoutStartAnswersNotRecording) {
    auto capture = make();
    capture.open();
    auto answer = capture.stop();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "not recording");
    // Neither opening the microphone nor the refused stop may set the stream playing.
    EXPECT_EQ(audio.plays, 0);
}

// Each case breaks the fake in one way before the first open. The same error is logged twice, by
// open as not ready and by start as a mic error, and is then held for one stop: the first stop
// returns it, and the second finds nothing left and answers "not recording".
TEST_F(CaptureTest, OpenFailuresAreLoggedAtStartAndAnsweredByTheNextStop) {
    struct Case {
        const char * what;
        void (*spoil)(FakeAudioInput &);
        std::string text;
    };
    const Case cases[] = {
        {"no device", [](FakeAudioInput & a) { a.device.reset(); }, std::string(kNoMicrophone)},
        {"config", [](FakeAudioInput & a) { a.device->config_error = "device busy"; },
         "default input config: device busy"},
        {"format",
         [](FakeAudioInput & a) {
             a.device->config = {SampleFormat::Other, "s24le", 2, 44100};
         },
         "unsupported sample format s24le"},
        {"build", [](FakeAudioInput & a) { a.device->build_error = "no access"; }, "build input stream: no access"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case, so that neither the damage nor the stream count carries over
        // to the next.
        FakeAudioInput failing;
        c.spoil(failing);
        Capture capture(failing, kFast, clock.now());
        ::testing::internal::CaptureStderr();
        capture.open();
        capture.start(bar);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, "[capture] mic not ready: " + c.text + "\n[capture] mic error: " + c.text + "\n");
        EXPECT_FALSE(capture.recording());

        auto first = capture.stop();
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error(), c.text);
        auto second = capture.stop();
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error(), "not recording");
        EXPECT_EQ(failing.streams_open, 0);
    }
}

// The device opens well and fails only when played, so the ready line comes before the error. The
// failed play gives up the whole microphone, leaving mic() null and no stream open, which is why
// the next start has to build a second one.
TEST_F(CaptureTest, FailedPlayClosesTheMicrophoneAndTheNextStartReopens) {
    audio.device->play_error = "device unplugged";
    auto capture = make();
    ::testing::internal::CaptureStderr();
    capture.open();
    capture.start(bar);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[capture] mic ready: Desk Mic at 48000 Hz (paused)\n"
              "[capture] mic error: stream play: device unplugged\n");
    EXPECT_FALSE(capture.recording());
    EXPECT_EQ(capture.mic(), nullptr);
    EXPECT_EQ(audio.streams_open, 0);

    audio.device->play_error.reset();
    capture.start(bar);
    EXPECT_TRUE(capture.recording());
    EXPECT_EQ(audio.streams_built, 2);
    feed({0.5f});
    auto answer = capture.stop();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->samples, std::vector<float>{0.5f});
    // The earlier play error does not turn up late: after a good recording, a further stop has
    // nothing to report.
    EXPECT_EQ(capture.stop().error(), "not recording");
}

TEST_F(CaptureTest, SampleFormatsBecomeMonoFloats) {
    struct Case {
        const char * what;
        InputConfig config;
        // Wide enough for both i16 and u16 values. The f32 cases leave it empty and feed their
        // samples in the switch below.
        std::vector<int32_t> raw;  // the device's own sample values
        std::vector<float> mono;
    };
    // The expected values follow from two steps. Integers are scaled to [-1, 1): i16 16384 / 32768
    // = 0.5, and u16 is first moved down by 32768, so 49152 also gives 0.5. The channels of a
    // frame are then averaged, always over the full channel count, so a missing channel counts as
    // zero: the lone 65535 of three channels gives a third of 0.99997.
    const Case cases[] = {
        {"f32 mono", {SampleFormat::F32, "f32", 1, 48000}, {}, {0.5f, -0.25f, 1.5f}},
        {"f32 stereo, half a frame at the end", {SampleFormat::F32, "f32", 2, 44100}, {}, {0.3f, 0.3f}},
        {"i16 mono",
         {SampleFormat::I16, "s16", 1, 16000},
         {-32768, 16384, 32767, 0},
         {-1.0f, 0.5f, 0.999969482421875f, 0.0f}},
        {"i16 stereo", {SampleFormat::I16, "s16", 2, 48000}, {-32768, -32768, 16384, 0}, {-1.0f, 0.25f}},
        {"u16 mono",
         {SampleFormat::U16, "u16", 1, 8000},
         {0, 32768, 49152, 65535},
         {-1.0f, 0.0f, 0.5f, 0.999969482421875f}},
        {"u16 three channels, a partial frame",
         {SampleFormat::U16, "u16", 3, 8000},
         {0, 0, 0, 65535},
         {-1.0f, 0.999969482421875f / 3}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudioInput input;
        input.device->config = c.config;
        Capture capture(input, kFast, clock.now());
        capture.open();
        capture.start(bar);
        ASSERT_TRUE(capture.recording());
        switch (c.config.format) {
            case SampleFormat::F32:
                if (c.config.channels == 1) {
                    // Two callbacks for one recording, so this case also shows that buffers are
                    // joined in order.
                    input.callbacks.on_f32(std::vector<float>{0.5f, -0.25f});
                    input.callbacks.on_f32(std::vector<float>{1.5f});  // no clipping
                } else {
                    // The first frame gives (0.2 + 0.4) / 2 = 0.3, and the lone 0.6 is halved to
                    // 0.3 as well.
                    input.callbacks.on_f32(std::vector<float>{0.2f, 0.4f, 0.6f});
                }
                break;
            case SampleFormat::I16: {
                std::vector<int16_t> raw(c.raw.begin(), c.raw.end());
                input.callbacks.on_i16(raw);
                break;
            }
            case SampleFormat::U16: {
                std::vector<uint16_t> raw(c.raw.begin(), c.raw.end());
                input.callbacks.on_u16(raw);
                break;
            }
            case SampleFormat::Other:
                // No case uses this format; should one be added, the test fails here and does not
                // go on with nothing fed.
                FAIL();
        }
        auto answer = capture.stop();
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->rate, c.config.rate);
        // Ends the test on a wrong length, because the loop below indexes the answer by the
        // expected size.
        ASSERT_EQ(answer->samples.size(), c.mono.size());
        for (size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(answer->samples[i], c.mono[i]) << i;
    }
}

// One stream serves both recordings: open builds it paused, start plays it and stop pauses it
// again. The counts of one play and one build show that the ignored second start did not touch the
// device.
TEST_F(CaptureTest, OnlyAudioBetweenStartAndStopIsKept) {
    auto capture = make();
    capture.open();
    ASSERT_NE(capture.mic(), nullptr);
    EXPECT_FALSE(audio.playing);  // opened paused
    feed({0.9f});                 // before Start: not recorded
    capture.start(bar);
    EXPECT_TRUE(audio.playing);
    feed({0.1f, 0.2f});
    capture.start(std::make_shared<RecordingBar>());  // a Start while recording changes nothing
    feed({0.3f});
    auto answer = capture.stop();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(answer->rate, 48000u);
    EXPECT_FALSE(audio.playing);
    EXPECT_EQ(audio.plays, 1);
    EXPECT_EQ(capture.stop().error(), "not recording");
    EXPECT_EQ(audio.streams_built, 1);  // the device stays open between recordings

    // Late samples of a callback already past its check are cleared by the next Start.
    {
        // Feeding cannot produce this state, since samples outside a recording are dropped, so one
        // is put into the shared buffer by hand under the buffer's mutex.
        std::lock_guard lock(capture.mic()->shared->buffer_mutex);
        capture.mic()->shared->buffer.push_back(0.7f);
    }
    capture.start(bar);
    auto empty = capture.stop();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->samples.empty());
}

TEST_F(CaptureTest, LevelGoesToTheFirstStartsBarAtMostEvery60ms) {
    auto capture = make();
    capture.open();
    auto second_bar = std::make_shared<RecordingBar>();
    capture.start(bar);
    capture.start(second_bar);  // ignored: the first Start's target stays

    // Counted from the start: the buffer at 60 ms sends 1.0, those at 80 and 100 ms come too soon,
    // and the one at 120 ms sends 0.0. The empty buffer at 180 ms does not use up the turn, so the
    // one at 181 ms can send 0.25. The last, at 241 ms, sends 1.0.
    clock.t += 60ms;
    feed(std::vector<float>(480, 0.125f));  // 8 x 0.125 = 1
    clock.t += 20ms;
    feed(std::vector<float>(480, 0.0f));
    clock.t += 20ms;
    feed(std::vector<float>(480, 0.0f));
    clock.t += 20ms;
    feed(std::vector<float>(480, 0.0f));  // 60 ms since the last event: only this buffer counts
    clock.t += 60ms;
    feed({});  // an empty buffer sends nothing
    clock.t += 1ms;
    feed(std::vector<float>{0.03125f, -0.03125f});  // RMS 1/32: level 0.25
    clock.t += 60ms;
    // A NaN sample must still give a usable level, and it comes out as the full 1.0.
    feed(std::vector<float>{std::nanf(""), 0.0f});

    EXPECT_EQ(bar->events, (std::vector<std::string>{"bar-level {\"level\":1.0}", "bar-level {\"level\":0.0}",
                                                     "bar-level {\"level\":0.25}", "bar-level {\"level\":1.0}"}));
    EXPECT_TRUE(second_bar->events.empty());
    (void)capture.stop();

    // The payload carries the float's own shortest decimal form.
    EXPECT_EQ(bar_level_payload(0.1f).dump(), "{\"level\":0.1}");
    // Simply widened to double, 0.7f would print as 0.699999988079071.
    EXPECT_EQ(bar_level_payload(0.7f).dump(), "{\"level\":0.7}");
}

// A level that falls due with no target still marks its time. The target that appears after 60 ms
// therefore gets nothing at 90 ms and its first event at 120 ms.
TEST_F(CaptureTest, LevelTimeAdvancesWithoutATarget) {
    auto capture = make();
    capture.open();
    capture.start(nullptr);
    clock.t += 60ms;
    feed({0.5f});  // due, but nobody to tell
    {
        std::lock_guard lock(capture.mic()->shared->target_mutex);
        // Set directly, because a second start during the recording would be ignored and could not
        // supply a target.
        capture.mic()->shared->level_target = bar;
    }
    clock.t += 30ms;
    feed({0.5f});  // only 30 ms since the previous (unsent) level
    EXPECT_TRUE(bar->events.empty());
    clock.t += 30ms;
    feed({0.5f});
    EXPECT_EQ(bar->events.size(), 1u);
    (void)capture.stop();
}

// An error from the stream does not end the recording by itself; the outcome is settled at stop.
// Samples already collected are returned as a success, and only a recording with none turns the
// error into a failure.
TEST_F(CaptureTest, StreamErrorsKeepSamplesOrSayTheMicrophoneStoppedThenReopen) {
    auto capture = make();
    capture.open();

    capture.start(bar);
    feed({0.1f, 0.2f});
    ::testing::internal::CaptureStderr();
    audio.callbacks.on_error("Entity killed");
    auto kept = capture.stop();
    // Stop leaves the failed stream in place, and this call builds its replacement. Without it the
    // next start does so, as the last part of the test shows.
    capture.reopen_if_failed();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->samples, (std::vector<float>{0.1f, 0.2f}));
    EXPECT_EQ(log,
              "[capture] stream error: Entity killed\n"
              "[capture] stream error mid-dictation (Entity killed); keeping 2 samples\n"
              "[capture] mic ready: Desk Mic at 48000 Hz (paused)\n");
    EXPECT_EQ(audio.streams_built, 2);
    EXPECT_EQ(audio.streams_open, 1);

    capture.start(bar);
    audio.callbacks.on_error("first");
    audio.callbacks.on_error("Connection terminated");  // the latest error is the one kept
    auto stopped = capture.stop();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "the microphone stopped (Connection terminated); check it is plugged in");

    // A failed microphone found idle is reopened at Start without the open's log lines.
    ::testing::internal::CaptureStderr();
    audio.callbacks.on_error("gone");
    capture.start(bar);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[capture] stream error: gone\n[capture] recording at 48000 Hz\n");
    // One stream from open, one from reopen_if_failed and one from this start; the failed stop in
    // between built none.
    EXPECT_EQ(audio.streams_built, 3);
    EXPECT_TRUE(capture.recording());
    EXPECT_TRUE(capture.stop().ok());
}

// An idle check leaves a healthy stream alone while the default device keeps its name, closes the
// microphone when the device is gone, and opens the new default when the name changes. The steps
// build on each other, so the order of the device changes matters.
TEST_F(CaptureTest, IdleDeviceChecksFollowTheDefaultDevice) {
    auto capture = make();
    capture.open();
    capture.check_device();  // healthy, same name: nothing
    EXPECT_EQ(audio.streams_built, 1);

    ::testing::internal::CaptureStderr();
    audio.device.reset();  // unplugged
    capture.check_device();
    capture.check_device();  // stays silent with no device
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[capture] mic not ready: " + std::string(kNoMicrophone) + "\n");
    EXPECT_EQ(capture.mic(), nullptr);
    EXPECT_EQ(audio.streams_open, 0);

    ::testing::internal::CaptureStderr();
    audio.device = test::FakeDeviceInfo{};
    audio.device->name = "USB Headset";
    audio.device->config.rate = 16000;
    capture.check_device();  // plugged in
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[capture] mic ready: USB Headset at 16000 Hz (paused)\n");
    EXPECT_EQ(audio.stream_device, "USB Headset");

    // A switch during a recording waits for the recording to end.
    capture.start(bar);
    audio.device->name = "Desk Mic";
    // The name has changed, but replacing the stream now would cut the recording, so the headset
    // stays until the check after stop.
    capture.check_device();
    EXPECT_EQ(audio.stream_device, "USB Headset");
    EXPECT_TRUE(capture.stop().ok());
    capture.check_device();
    EXPECT_EQ(audio.stream_device, "Desk Mic");
    // One open stream and not two: the headset's was closed when the switch was made.
    EXPECT_EQ(audio.streams_open, 1);

    // A name that cannot be read counts as a change; an absent microphone then waits for one.
    audio.device->name.reset();
    audio.device->build_error = "busy";
    ::testing::internal::CaptureStderr();
    capture.check_device();
    // Two checks leave one log line. The first treats the unreadable name as a change, drops the
    // microphone and fails to open it; the second finds neither a microphone nor a name, sees no
    // change and does not try again.
    capture.check_device();
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[capture] mic not ready: build input stream: busy\n");

    // A device that keeps failing to open is retried, and logged, at every check.
    audio.device->name = "Desk Mic";
    ::testing::internal::CaptureStderr();
    // With a readable name and no microphone, both checks count as a change, so both try to open
    // the device and both log the failure.
    capture.check_device();
    capture.check_device();
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[capture] mic not ready: build input stream: busy\n[capture] mic not ready: build input stream: busy\n");

    // A failed stream found at a check is reopened.
    audio.device->build_error.reset();
    capture.check_device();
    // Stops the test if the open failed, since the lines below reach through this pointer.
    ASSERT_NE(capture.mic(), nullptr);
    audio.callbacks.on_error("overrun");
    capture.check_device();
    EXPECT_FALSE(mic_failed(*capture.mic()));
    EXPECT_EQ(audio.streams_open, 1);
}

TEST_F(CaptureTest, ThreadServesCommandsUntilEverySenderIsGone) {
    auto [sender, receiver] = capture_channel();
    // The receiver moves into the lambda and on into capture_thread, which is why the lambda is
    // mutable. The fake is only referred to, so the thread must be joined before the fixture goes
    // away.
    std::thread thread([&audio = audio, receiver = std::move(receiver)]() mutable {
        capture_thread(std::move(receiver), audio, kFast);
    });
    EXPECT_EQ(capture_stop(sender).error(), "not recording");
    capture_start(sender, bar);
    // The thread handles one command at a time, so the Stop after it sees the recording.
    auto answer = capture_stop(sender);
    // A recording without samples is a success as long as the stream reported no error.
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->samples.empty());
    EXPECT_EQ(answer->rate, 48000u);
    { auto gone = std::move(sender); }
    // Returns only because the last sender has just gone and closed the channel; a sender kept
    // alive would leave the thread waiting for commands.
    thread.join();
    // Read after the join, when the thread can no longer change it. The thread must not leave the
    // microphone open.
    EXPECT_EQ(audio.streams_open, 0);
}

// Linux shows each thread of the process as a directory under /proc/self/task, with the thread's
// name in its comm file. If a thread ends during the walk and its file cannot be read, an empty
// name is added, which matches nothing.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto & task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

bool capture_thread_running() {
    const auto names = thread_names();
    // The name is 14 bytes long, within the 15 that Linux keeps, so comm holds it uncut.
    return std::find(names.begin(), names.end(), "tamsik-capture") != names.end();
}

TEST(CaptureThreadTest, RunsDetachedUnderItsNameUntilTheChannelCloses) {
    auto [sender, receiver] = capture_channel();
    // The thread takes ownership of the fake here, so its counters are out of reach and the test
    // goes by the answers and the thread's name.
    spawn_capture_thread(std::move(receiver), std::make_unique<FakeAudioInput>());
    capture_start(sender, nullptr);
    auto answer = capture_stop(sender);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(capture_thread_running());  // it has answered, so it runs under its name
    { auto gone = std::move(sender); }
    // A detached thread cannot be joined, so its end is polled for. The limit keeps a thread that
    // never ends from hanging the test; a normal run leaves the loop as soon as the name is gone.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (capture_thread_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(capture_thread_running());
}

}  // namespace
}  // namespace quorvel
