// The capture thread on the rig's PulseAudio server: a pipe source fed in real time with speech.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_thread.h"
#include "pulse_audio_input.h"

// The children get this environment, so a PULSE_SERVER set for the test holds for `pactl` too.
extern char ** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine may be busy, and the capture looks at the default device every 3 s.
constexpr auto kPatience = 20s;

std::string env(const char * name) {
    const char * value = std::getenv(name);
    return value ? value : "";
}

// A child process, killed and reaped if still running when the object goes.
class Child {
  public:
    // `argv` points into `args`, which has to live only until the spawn returns; the null ends the
    // list as exec expects.
    explicit Child(const std::vector<std::string> & args) {
        std::vector<char *> argv;
        for (const auto & a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // A failed spawn leaves -1, so `wait` returns -1 and the destructor has nothing to kill.
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        (void)wait();
    }
    Child(const Child &) = delete;
    Child & operator=(const Child &) = delete;

    // Returns the exit code, or 128 plus the signal number: a child ended by SIGKILL (9) gives
    // 137. With no child left it returns -1.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the pid may be given to another process, so the destructor must not signal
        // it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
};

int run(const std::vector<std::string> & args) { return Child(args).wait(); }

// Only builds the command: `record_speech` runs it to its end, the unplug test keeps it going in
// the background.
std::vector<std::string> feeder(const fs::path & wav, const fs::path & fifo) {
    return {"python3", QUORVEL_RIG_SCRIPT, "feed", wav.string(), "--fifo", fifo.string()};
}

// 16-bit mono at 48000 Hz is what `expected_` is made of, and `label` comes back as the device
// name in the log.
std::vector<std::string> pipe_source(const std::string & name, const fs::path & fifo, const std::string & label) {
    return {"pactl",
            "load-module",
            "module-pipe-source",
            "source_name=" + name,
            "file=" + fifo.string(),
            "format=s16le",
            "rate=48000",
            "channels=1",
            "source_properties=device.description=" + label};
}

// Mean power in dB relative to 1.0: a steady 0.5 gives a mean square of 0.25, about -6.0 dB. Needs
// at least one sample, as an empty vector divides by zero.
double rms_db(const std::vector<float> & samples) {
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

size_t count_of(const std::string & text, const std::string & needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Linux lists one entry per thread of the process here.
size_t thread_count() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// Checks before looking at the clock, so the condition is tried at least once, then about every 20
// ms until the deadline has passed.
template <class Check>
bool eventually(Check check, std::chrono::steady_clock::duration patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Levels may arrive on another thread than the one that reads them, hence the mutex.
struct LevelBar : BarEventTarget {
    std::mutex mutex;
    std::vector<double> levels;
    Status emit_to_bar(std::string_view event, const Json & payload) override {
        std::lock_guard lock(mutex);
        if (event == "bar-level") levels.push_back(payload.at("level").get<double>());
        return {};
    }
    double loudest() {
        std::lock_guard lock(mutex);
        // Stays 0 when no level arrived, so the check for more than 0.1 fails then as well.
        double most = 0.0;
        for (double l : levels) most = std::max(most, l);
        return most;
    }
};

// Each test runs a real capture thread against the rig's server and follows it through its log,
// where steps such as opening a device show up. `SetUp` prepares the expected samples, sends
// stderr to the log file and starts the thread; `TearDown` ends the thread, checks that none is
// left over and restores stderr.
class PulseCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_dir_ = env("QUORVEL_RIG_DIR");
        mic_fifo_ = env("QUORVEL_RIG_MIC");
        ASSERT_FALSE(rig_dir_.empty()) << "run inside the desktop rig";
        // Counted before the sound server client starts its thread, as the number `TearDown` must
        // see again.
        threads_before_ = thread_count();

        speech_ = rig_dir_ / "speech.wav";
        ASSERT_EQ(run({"python3", QUORVEL_RIG_SCRIPT, "speech", "Quorvel records what you say while the key is held.",
                       speech_.string()}),
                  0);
        const fs::path raw = rig_dir_ / "speech.s16";
        ASSERT_EQ(run({"sox", speech_.string(), "-t", "raw", "-r", "48000", "-c", "1", "-b", "16", "-e",
                       "signed-integer", raw.string()}),
                  0);
        std::ifstream in(raw, std::ios::binary);
        // Two bytes per sample: one second is 96000 bytes and 48000 samples.
        std::vector<int16_t> pcm(fs::file_size(raw) / 2);
        in.read(reinterpret_cast<char *>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
        // Scales to -1.0 up to just under 1.0: -16384 becomes -0.5.
        for (int16_t s : pcm) expected_.push_back(static_cast<float>(s) / 32768.0f);

        // The capture's log lines go to a file the test reads.
        log_path_ = rig_dir_ / "capture.log";
        // Emptied for each test, so counts of log lines start at zero.
        log_fd_ = open(log_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
        saved_stderr_ = dup(STDERR_FILENO);
        // Children spawned from here on inherit this stderr, so their messages land in the log
        // too.
        dup2(log_fd_, STDERR_FILENO);

        auto audio = PulseAudioInput::create();
        ASSERT_TRUE(audio.ok()) << audio.error();
        audio_ = std::move(*audio);
        auto [sender, receiver] = capture_channel();
        sender_.emplace(std::move(sender));
        // The thread uses `*audio_` by reference, so `audio_` may go only after the join.
        thread_ = std::thread(
            [this, receiver = std::move(receiver)]() mutable { capture_thread(std::move(receiver), *audio_); });
    }

    void TearDown() override {
        // Every sender gone: the thread closes the microphone and ends; with the adapter gone, no
        // thread of the capture or of the sound server client is left.
        sender_.reset();
        if (thread_.joinable()) thread_.join();
        audio_.reset();
        EXPECT_TRUE(eventually([&] { return thread_count() == threads_before_; }, 10s))
            << thread_count() << " threads, " << threads_before_ << " before";
        if (saved_stderr_ >= 0) {
            dup2(saved_stderr_, STDERR_FILENO);
            close(saved_stderr_);
            close(log_fd_);
        }
        if (HasFailure()) std::cout << "capture log:\n" << log() << std::flush;
    }

    std::string log() const {
        std::ifstream in(log_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The added line end keeps a longer line from matching. `times` counts from the start of the
    // log, so a repeat is awaited with the earlier count plus one.
    bool logged(const std::string & line, size_t times = 1) {
        return eventually([&] { return count_of(log(), line + "\n") >= times; });
    }

    // Records the speech fed into `fifo` and checks it arrived whole and at its own level.
    void record_speech(const fs::path & fifo) {
        auto bar = std::make_shared<LevelBar>();
        // Counted before the start, so the wait below ends on this recording's line and not on an
        // earlier one; feeding begins only after it, so the start of the speech is not missed.
        const size_t recordings = count_of(log(), "[capture] recording at 48000 Hz\n");
        capture_start(*sender_, bar);
        ASSERT_TRUE(logged("[capture] recording at 48000 Hz", recordings + 1)) << log();
        ASSERT_EQ(run(feeder(speech_, fifo)), 0);
        auto answer = capture_stop(*sender_);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer->rate, 48000u);
        // For 100000 expected samples this and the next check accept 90000 to 119999, leaving room
        // for the edges of the recording.
        ASSERT_GE(answer->samples.size(), expected_.size() * 9 / 10);
        EXPECT_LT(answer->samples.size(), expected_.size() * 12 / 10);
        EXPECT_NEAR(rms_db(answer->samples), rms_db(expected_), 1.0);
        EXPECT_GT(bar->loudest(), 0.1);
    }

    fs::path rig_dir_;
    fs::path mic_fifo_;
    fs::path speech_;
    fs::path log_path_;
    std::vector<float> expected_;
    size_t threads_before_ = 0;
    int log_fd_ = -1;
    int saved_stderr_ = -1;
    std::unique_ptr<PulseAudioInput> audio_;
    std::optional<CaptureSender> sender_;
    std::thread thread_;
};

const std::string kNotReady = "[capture] mic not ready: " + std::string(kNoMicrophone);

TEST_F(PulseCaptureTest, RecordsTheDefaultSourceAtTheFilesLevel) {
    ASSERT_TRUE(logged("[capture] mic ready: RigMic at 48000 Hz (paused)")) << log();
    EXPECT_EQ(capture_stop(*sender_).error(), "not recording");
    record_speech(mic_fifo_);
    // Paused again between recordings, and the same stream serves the next one.
    record_speech(mic_fifo_);
    EXPECT_EQ(count_of(log(), "mic ready"), 1u) << log();
}

TEST_F(PulseCaptureTest, UnplugAndReplugRecover) {
    ASSERT_TRUE(logged("[capture] mic ready: RigMic at 48000 Hz (paused)")) << log();

    // Unplugged while idle: the stream fails, and the next idle check finds no microphone.
    ASSERT_EQ(run({"pactl", "unload-module", "module-pipe-source"}), 0);
    ASSERT_TRUE(logged(kNotReady)) << log();
    EXPECT_NE(log().find("[capture] stream error: "), std::string::npos) << log();
    // The missing device shows in the answer to the stop, and once only: the second stop finds no
    // recording.
    capture_start(*sender_, nullptr);
    EXPECT_EQ(capture_stop(*sender_).error(), kNoMicrophone);
    EXPECT_EQ(capture_stop(*sender_).error(), "not recording");
    std::this_thread::sleep_for(3500ms);  // later idle checks with no device stay silent
    EXPECT_EQ(count_of(log(), kNotReady), 1u) << log();

    // Plugged in again: opened at the next idle check, and it records.
    fs::remove(mic_fifo_);
    ASSERT_EQ(run(pipe_source("mic", mic_fifo_, "RigMic")), 0);
    ASSERT_EQ(run({"pactl", "set-default-source", "mic"}), 0);
    ASSERT_TRUE(logged("[capture] mic ready: RigMic at 48000 Hz (paused)", 2)) << log();
    record_speech(mic_fifo_);

    // Unplugged mid-recording: Stop still answers with what was captured, then finds no device.
    const size_t errors = count_of(log(), "[capture] stream error: Entity killed\n");
    capture_start(*sender_, nullptr);
    Child feeding(feeder(speech_, mic_fifo_));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(run({"pactl", "unload-module", "module-pipe-source"}), 0);
    ASSERT_TRUE(logged("[capture] stream error: Entity killed", errors + 1)) << log();
    auto answer = capture_stop(*sender_);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The feeder ran for about 1 s, some 48000 samples; half of that allows for a slow start.
    EXPECT_GT(answer->samples.size(), 24000u);
    EXPECT_NE(log().find("[capture] stream error mid-dictation (Entity killed); keeping "), std::string::npos) << log();
    EXPECT_TRUE(logged(kNotReady, 2)) << log();
}

TEST_F(PulseCaptureTest, DefaultSourceSwitchReopens) {
    ASSERT_TRUE(logged("[capture] mic ready: RigMic at 48000 Hz (paused)")) << log();
    const fs::path other_fifo = rig_dir_ / "other.fifo";
    ASSERT_EQ(run(pipe_source("other", other_fifo, "RigMic2")), 0);
    ASSERT_EQ(run({"pactl", "set-default-source", "other"}), 0);
    ASSERT_TRUE(logged("[capture] mic ready: RigMic2 at 48000 Hz (paused)")) << log();
    record_speech(other_fifo);

    // A switch during a recording waits for the recording to end.
    capture_start(*sender_, nullptr);
    ASSERT_EQ(run({"pactl", "set-default-source", "mic"}), 0);
    // Longer than the 3 s between device checks, so a switch that was not held back would show by
    // now.
    std::this_thread::sleep_for(3500ms);
    // The text up to "at" keeps RigMic2 from counting.
    EXPECT_EQ(count_of(log(), "[capture] mic ready: RigMic at"), 1u) << log();
    auto silent = capture_stop(*sender_);  // nothing was fed: a recording without samples
    ASSERT_TRUE(silent.ok()) << silent.error();
    EXPECT_TRUE(silent->samples.empty());
    ASSERT_TRUE(logged("[capture] mic ready: RigMic at 48000 Hz (paused)", 2)) << log();
    record_speech(mic_fifo_);
}

TEST_F(PulseCaptureTest, WideSourceIsConvertedAndFoldedToMono) {
    // Two 32-bit channels carrying the microphone: the server converts the format, the capture folds.
    ASSERT_TRUE(logged("[capture] mic ready: RigMic at 48000 Hz (paused)")) << log();
    // Both channels carry the same signal, so averaging them keeps the level; a plain sum would be
    // 6 dB louder and fail the 1 dB check. The s32le format also takes the F32 path of
    // `config_for`.
    ASSERT_EQ(run({"pactl", "load-module", "module-remap-source", "source_name=wide", "master=mic", "format=s32le",
                   "channels=2", "channel_map=front-left,front-right", "master_channel_map=mono,mono", "remix=no",
                   "source_properties=device.description=RigWide"}),
              0);
    ASSERT_EQ(run({"pactl", "set-default-source", "wide"}), 0);
    ASSERT_TRUE(logged("[capture] mic ready: RigWide at 48000 Hz (paused)")) << log();
    // `wide` draws from `mic`, so the speech still goes into the microphone's pipe.
    record_speech(mic_fifo_);
}

}  // namespace
}  // namespace quorvel
