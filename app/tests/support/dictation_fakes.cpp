/*
 * Implements the fakes that let the hold lifecycle run with real threads on a clock that tests
 * move by hand. DictationRig::hold() drives one dictation: key down, speech into FakeCapture, time
 * moved on, key up, then settle() until the started threads have ended or sleep. ManualScheduler
 * keeps the time, the sleepers' deadlines and the count of live threads under one mutex and
 * signals changes through one condition variable. The other fakes record what they are told, for
 * the tests to read back.
 */
#include "support/dictation_fakes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/gguf_writer.h"
#include "support/spelling_parakeet.h"
#include "util/unicode.h"

namespace quorvel::test {

using namespace std::chrono_literals;

// Long enough for any step of a loaded machine; a test that waits longer has hung.
constexpr auto kPatience = 60s;

ManualScheduler::~ManualScheduler() { finish(); }

std::chrono::steady_clock::time_point ManualScheduler::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualScheduler::sleep_for(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    const auto deadline = now_ + duration;
    const auto entry = deadlines_.insert(deadline);
    // settle() counts sleepers by their deadlines, so it has to be woken when one is added, and
    // again below when one is removed.
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ || now_ >= deadline; });
    // Erasing by iterator leaves the entry of another sleeper with the same deadline in place.
    deadlines_.erase(entry);
    changed_.notify_all();
}

void ManualScheduler::spawn(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    // Counted here and not in the new thread, so that a settle() right after spawn() cannot miss
    // it.
    ++live_;
    threads_.emplace_back([this, body = std::move(body)] {
        body();
        std::lock_guard done(mutex_);
        --live_;
        changed_.notify_all();
    });
}

void ManualScheduler::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
}

size_t ManualScheduler::sleeping_locked() const {
    // A woken sleeper counts as running until it is on its way again.
    return static_cast<size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

size_t ManualScheduler::sleeping() {
    std::lock_guard lock(mutex_);
    return sleeping_locked();
}

void ManualScheduler::settle() {
    std::unique_lock lock(mutex_);
    const bool settled = changed_.wait_for(
        lock, kPatience, [&] { return live_ == sleeping_locked() && deadlines_.size() == sleeping_locked(); });
    // A fatal assertion leaves settle() but not its caller, which goes on unless it checks for the
    // failure.
    ASSERT_TRUE(settled) << live_ << " threads, " << sleeping_locked() << " asleep";
}

void ManualScheduler::finish() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }
    // Threads may start more threads while they end.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // The batch is taken under the lock but joined without it, because ending threads need
            // mutex_ to count themselves out. A repeated call finds no threads, so the rig and the
            // scheduler's destructor can both finish.
            threads = std::move(threads_);
            threads_.clear();
        }
        if (threads.empty()) return;
        for (auto & t : threads) t.join();
    }
}

Status ThreadSafeShell::emit_event(std::string_view name, const Json & payload) {
    std::lock_guard lock(mutex_);
    return FakeShell::emit_event(name, payload);
}

std::chrono::system_clock::time_point ThreadSafeShell::now() {
    std::lock_guard lock(mutex_);
    wall_ += 1s;
    return wall_;
}

std::vector<std::pair<std::string, Json>> ThreadSafeShell::events_copy() {
    std::lock_guard lock(mutex_);
    return events;
}

std::vector<std::string> ThreadSafeShell::event_names() {
    std::vector<std::string> names;
    for (const auto & e : events_copy()) names.push_back(e.first);
    return names;
}

std::vector<Json> ThreadSafeShell::payloads(const std::string & name) {
    std::vector<Json> out;
    for (const auto & e : events_copy())
        if (e.first == name) out.push_back(e.second);
    return out;
}

void FakeCapture::start() {
    std::lock_guard lock(mutex_);
    commands.push_back("start");
    // A start while recording keeps what was heard so far.
    if (gone || recording_) return;
    recording_ = true;
    buffer_.clear();
}

CaptureReply FakeCapture::stop() {
    std::lock_guard lock(mutex_);
    commands.push_back("stop");
    std::promise<Result<CapturedAudio>> reply;
    auto future = reply.get_future();
    if (gone) {
        reply.set_value(Error{"capture thread is gone"});
        return future;
    }
    // Recording ends even if the reply is then dropped or replaced by an error, so the next
    // start() begins afresh.
    const bool was_recording = std::exchange(recording_, false);
    // Destroying the unanswered promise makes get() on the future throw broken_promise instead of
    // blocking.
    if (drop_reply) return future;  // the promise goes unanswered
    if (error)
        reply.set_value(Error{*error});
    else if (!was_recording)
        reply.set_value(Error{"not recording"});
    else
        reply.set_value(CapturedAudio{std::exchange(buffer_, {}), rate});
    return future;
}

void FakeCapture::speak(const std::vector<float> & samples) {
    std::lock_guard lock(mutex_);
    if (recording_) buffer_.insert(buffer_.end(), samples.begin(), samples.end());
}

InjectReport FakeInjector::inject(InjectMethod method, std::string_view text) {
    // Runs before the lock is taken and before this injection is recorded.
    if (while_injecting) while_injecting();
    std::lock_guard lock(mutex_);
    injected.emplace_back(method, std::string(text));
    uint64_t chars = 0;
    // next_code_point() moves pos on, so é adds one to the count although it is two bytes.
    for (size_t pos = 0; pos < text.size(); ++chars) next_code_point(text, pos);
    return InjectReport{.method = method,
                        .label = std::string(inject_method_label(method)),
                        .ok = !error,
                        .elapsed_ms = 7,
                        .chars = chars,
                        .error = error};
}

void FakeBarWindow::send_phase(const Json & payload) {
    std::lock_guard lock(mutex_);
    payloads_.push_back(payload);
}

void FakeBarWindow::set_visible(bool visible) {
    std::lock_guard lock(mutex_);
    visible_ = visible;
}

std::vector<std::string> FakeBarWindow::phases() {
    std::vector<std::string> out;
    // payloads() locks and returns a copy; holding the mutex here as well would deadlock.
    for (const auto & p : payloads()) {
        std::string line = p["phase"].get<std::string>();
        if (p["text"].is_string()) line += ": " + p["text"].get<std::string>();
        out.push_back(line);
    }
    return out;
}

std::optional<bool> FakeBarWindow::visible() {
    std::lock_guard lock(mutex_);
    // Empty until set_visible() is first called, which tells an untouched window from a hidden
    // one.
    return visible_;
}

std::vector<Json> FakeBarWindow::payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
}

// The lambdas and references point into this object, so it must stay at its address; new_rig()
// hands out a pointer, which keeps it there.
DictationRig::DictationRig()
    : bar(window, {.config = config_snapshot,
                   .clock = &scheduler,
                   .spawn = [this](std::function<void()> body) { scheduler.spawn(std::move(body)); },
                   .standing_error = [this] { return standing_load_error(engine); }}),
      app{.shell = shell,
          .capture = capture,
          .injector = injector,
          .bar = bar,
          .engine = engine,
          .download = download,
          .method = method,
          .clock = scheduler,
          .spawn = [this](std::function<void()> body) { scheduler.spawn(std::move(body)); }} {}

// The shell, capture, bar and others are declared after the scheduler and so destroyed before it.
// The threads that use them must therefore be joined here, not in the scheduler's own destructor.
DictationRig::~DictationRig() { scheduler.finish(); }

void DictationRig::write_config(const std::string & json) { write_bytes(dir.path() / "config.json", json); }

void DictationRig::hold(const std::vector<float> & samples, std::chrono::milliseconds held) {
    holds.on_key_down();
    // Has to follow the key down, because samples that come while nothing records are dropped.
    capture.speak(samples);
    scheduler.advance(held);
    holds.on_key_up();
    scheduler.settle();
}

std::shared_ptr<Engine> hello_world_engine(const std::filesystem::path & dir) {
    const std::filesystem::path path = sornak_bind::test::write_spelling_parakeet(dir);
    auto model = sornak_bind::Model::load(path, {.backend = sornak_bind::Backend::Cpu});
    // EXPECT and not ASSERT, as a fatal assertion needs a function returning void; the next line
    // ends with a null engine instead.
    EXPECT_TRUE(model.ok()) << model.error().display();
    if (!model) return nullptr;
    // Few compute threads: the tests' workers share a busy machine.
    auto session = sornak_bind::Session::create(*model, {.n_threads = 2});
    EXPECT_TRUE(session.ok()) << session.error().display();
    if (!session) return nullptr;
    return std::make_shared<Engine>(std::vector<std::string>{}, path, "CPU", std::move(session).value());
}

void HelloWorldEngineTest::SetUpTestSuite() {
    model_dir_ = new sornak::test::TempDir;
    engine_ = hello_world_engine(model_dir_->path());
}

void HelloWorldEngineTest::TearDownTestSuite() {
    // The engine goes before the directory that holds its model file.
    engine_.reset();
    delete model_dir_;
    model_dir_ = nullptr;
}

std::unique_ptr<DictationRig> HelloWorldEngineTest::new_rig() {
    auto rig = std::make_unique<DictationRig>();
    EXPECT_TRUE(rig->engine.engine.set(engine_));
    return rig;
}

// Text after the last newline is dropped, so a line still unfinished at the end of the log is not
// returned.
std::vector<std::string> hotkey_lines(const std::string & log) {
    std::vector<std::string> lines;
    std::string line;
    for (const char ch : log) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        if (line.rfind("[hotkey]", 0) == 0) lines.push_back(line);
        line.clear();
    }
    return lines;
}

std::vector<float> speech(double seconds, uint32_t rate) {
    // 1.5 seconds at 16000 give 24000 samples; rounding keeps a product just below a whole number
    // from losing one.
    return sornak::test::random_values(static_cast<size_t>(std::lround(seconds * rate)), 7, 0.05f);
}

}  // namespace quorvel::test
