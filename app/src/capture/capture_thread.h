// The thread "tamsik-capture": it owns the microphone for the life of the process, keeps the
// default input open and paused between recordings, and serves Start and Stop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "capture/audio_input.h"
#include "capture/capture_channel.h"
#include "capture/open_mic.h"

namespace quorvel {

struct CaptureTiming {
    // How long the thread waits for a command before it looks at the default device again.
    std::chrono::steady_clock::duration idle_check = std::chrono::seconds(3);
    // The audio that still arrives after Stop is part of the recording.
    std::chrono::steady_clock::duration stop_tail = std::chrono::milliseconds(150);
};

// The capture thread's state and its answers to each command; used by that thread alone.
class Capture {
  public:
    explicit Capture(
        AudioInput & audio, CaptureTiming timing = {}, SteadyNow now = [] { return std::chrono::steady_clock::now(); });

    // Opens the default input at thread start.
    void open();
    void start(std::shared_ptr<BarEventTarget> bar);
    Result<CapturedAudio> stop();
    // After Stop has answered: a microphone whose stream failed is reopened at once.
    void reopen_if_failed();
    // At an idle timeout: reopens when the microphone failed or the default device changed.
    void check_device();
    void close();

    bool recording() const { return recording_; }
    const OpenMic * mic() const { return mic_ ? &*mic_ : nullptr; }

  private:
    void reopen();

    AudioInput & audio_;
    CaptureTiming timing_;
    SteadyNow now_;
    std::optional<OpenMic> mic_;
    std::optional<std::string> start_error_;
    bool recording_ = false;
};

// Body of the capture thread: serves commands until every sender of the channel is gone.
void capture_thread(CaptureReceiver receiver, AudioInput & audio, CaptureTiming timing = {});

// Starts capture_thread on the detached thread "tamsik-capture", which owns `audio`; a thread that
// cannot start ends the program with "spawn capture thread".
void spawn_capture_thread(CaptureReceiver receiver, std::unique_ptr<AudioInput> audio);

}  // namespace quorvel
