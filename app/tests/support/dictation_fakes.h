// Fakes of the hold lifecycle's outside world, and a rig that wires them to the real bar phases,
// worker and engine, for headless tests that wait on conditions instead of time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bar/bar_phases.h"
#include "hold/dictation_app.h"
#include "hold/hold_lifecycle.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/numpy_ref.h"
#include "support/time_zone.h"

namespace quorvel::test {

// A monotonic clock that moves only when told, and the threads started against it. settle() waits
// until every started thread has ended or sleeps on the clock, so a test knows the program has
// done all it can before it looks or moves the time on.
class ManualScheduler : public MonotonicClock {
  public:
    ~ManualScheduler() override;

    std::chrono::steady_clock::time_point now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
    void spawn(std::function<void()> body);

    void advance(std::chrono::nanoseconds duration);
    void settle();
    // Sleepers whose deadline is still ahead.
    size_t sleeping();
    // Every sleep, now and later, returns at once; then every thread is joined.
    void finish();

  private:
    size_t sleeping_locked() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point now_{};
    std::multiset<std::chrono::steady_clock::time_point> deadlines_;
    size_t live_ = 0;
    bool finished_ = false;
    std::vector<std::thread> threads_;
};

// FakeShell made safe for the worker threads, with a wall clock one second later at every reading
// (so that every dictation has a time of its own).
class ThreadSafeShell : public FakeShell {
  public:
    Status emit_event(std::string_view name, const Json & payload) override;
    std::chrono::system_clock::time_point now() override;
    std::vector<std::pair<std::string, Json>> events_copy();
    // The names of the events, in order.
    std::vector<std::string> event_names();
    std::vector<Json> payloads(const std::string & name);

  private:
    std::mutex mutex_;
    std::chrono::system_clock::time_point wall_ = at_epoch(1709625907);
};

// The capture thread's protocol served at once on the caller's thread: Start while recording is
// dropped, Stop while idle answers "not recording", Stop answers what was spoken since Start.
class FakeCapture : public CaptureChannel {
  public:
    void start() override;
    CaptureReply stop() override;
    // Microphone input; heard only while recording.
    void speak(const std::vector<float> & samples);

    uint32_t rate = 16000;
    std::optional<std::string> error;  // every Stop answers it
    bool gone = false;                 // the capture thread ended
    bool drop_reply = false;           // the capture thread drops the reply
    std::vector<std::string> commands;

  private:
    std::mutex mutex_;
    bool recording_ = false;
    std::vector<float> buffer_;
};

class FakeInjector : public Injector {
  public:
    InjectReport inject(InjectMethod method, std::string_view text) override;
    std::optional<std::string> error;  // every injection fails with it
    std::vector<std::pair<InjectMethod, std::string>> injected;
    std::function<void()> while_injecting;  // runs inside each injection, e.g. to move the clock on

  private:
    std::mutex mutex_;
};

class FakeBarWindow : public BarWindow {
  public:
    void send_phase(const Json & payload) override;
    void set_visible(bool visible) override;
    // "phase" or "phase: text", in order.
    std::vector<std::string> phases();
    std::optional<bool> visible();
    std::vector<Json> payloads();

  private:
    std::mutex mutex_;
    std::vector<Json> payloads_;
    std::optional<bool> visible_;
};

// A data folder (TAMSIK_CONFIG), a fixed time zone, the fakes, the real bar phases and a hold
// lifecycle over an engine the test puts in place.
class DictationRig {
  public:
    DictationRig();
    ~DictationRig();

    void write_config(const std::string & json);
    std::filesystem::path history_file() const { return dir.path() / "history.jsonl"; }
    std::filesystem::path stats_file() const { return dir.path() / "stats.json"; }

    // Key down, `samples` spoken, the clock moved on by `held`, key up; then settled.
    void hold(const std::vector<float> & samples, std::chrono::milliseconds held);

    sornak::test::TempDir dir;
    ScopedEnv config_env{"TAMSIK_CONFIG", (dir.path() / "config.json").string()};
    ScopedTimeZone tz{kBerlinRule};
    ManualScheduler scheduler;
    ThreadSafeShell shell;
    FakeCapture capture;
    FakeInjector injector;
    FakeBarWindow window;
    EngineState engine;
    DownloadProgress download;
    Guarded<InjectMethod> method{InjectMethod::TypeText};
    BarPhases bar;
    DictationApp app;
    HoldLifecycle holds{app};
};

// A real parakeet engine whose head spells "hello world" on any audio, its file written into `dir`.
std::shared_ptr<Engine> hello_world_engine(const std::filesystem::path & dir);

// Tests whose rigs share one hello_world_engine, loaded once for the suite.
class HelloWorldEngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // A fresh data folder and fakes around the suite's engine.
    static std::unique_ptr<DictationRig> new_rig();

  private:
    static inline sornak::test::TempDir * model_dir_ = nullptr;
    static inline std::shared_ptr<Engine> engine_;
};

// The dictation's own lines ("[hotkey] ...") of a captured log; the engine may log too.
std::vector<std::string> hotkey_lines(const std::string & log);

// `seconds` of quiet noise at `rate` that the trimmer keeps whole.
std::vector<float> speech(double seconds, uint32_t rate = 16000);

}  // namespace quorvel::test
