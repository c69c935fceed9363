/*
 * Runs the microphone from one loop: a Start plays the stream that was opened earlier, a Stop
 * collects the samples and answers, and a wait that times out checks the default device. The
 * loop's thread keeps its own recording_ flag, while the atomic flag in MicShared tells the
 * stream's callbacks whether to append. Start has no reply, so its error is stored and handed to
 * the next Stop. When the channel closes, the microphone is released and the loop ends.
 */
#include "capture/capture_thread.h"

#include <cstdlib>
#include <format>
#include <thread>
#include <utility>

#include "util/log.h"
#include "util/threads.h"

namespace quorvel {

Capture::Capture(AudioInput & audio, CaptureTiming timing, SteadyNow now)
    : audio_(audio), timing_(timing), now_(std::move(now)) {}

void Capture::open() { mic_ = open_mic(audio_, now_); }

void Capture::reopen() {
    mic_.reset();  // the old stream is closed before the new one opens
    open();
}

void Capture::close() {
    mic_.reset();
    start_error_.reset();
}

void Capture::start(std::shared_ptr<BarEventTarget> bar) {
    // A second Start during a recording changes nothing: the samples so far and the first bar
    // target stay.
    if (recording_) return;
    if (!mic_ || mic_failed(*mic_)) {
        mic_.reset();
        // Uses open_input and not open_mic, because the error text is needed for the Stop that
        // follows.
        auto opened = open_input(audio_, now_);
        if (!opened) {
            log_line("[capture] mic error: " + opened.error());
            start_error_ = opened.error();
            return;
        }
        mic_ = std::move(*opened);
    }
    MicShared & shared = *mic_->shared;
    {
        // Emptied before the flag is set, so samples a late callback appended after the last Stop
        // do not begin this recording.
        std::lock_guard lock(shared.buffer_mutex);
        shared.buffer.clear();
    }
    {
        std::lock_guard lock(shared.target_mutex);
        shared.level_target = std::move(bar);
    }
    // Set before play, or the callbacks would discard the first buffers. The release store pairs
    // with the acquire load in MicInput::on_input.
    shared.recording.store(true, std::memory_order_release);
    if (Status played = mic_->stream->play(); !played) {
        shared.recording.store(false, std::memory_order_release);
        const std::string text = "stream play: " + played.error();
        log_line("[capture] mic error: " + text);
        start_error_ = text;
        mic_.reset();
        return;
    }
    // An older failure must not answer a later Stop.
    start_error_.reset();
    log_line(std::format("[capture] recording at {} Hz", mic_->rate));
    recording_ = true;
}

Result<CapturedAudio> Capture::stop() {
    if (!recording_ || !mic_) {
        recording_ = false;
        // The exchange hands the error out once; another Stop without a Start gets "not
        // recording".
        if (start_error_) return Error{*std::exchange(start_error_, std::nullopt)};
        return Error{"not recording"};
    }
    recording_ = false;
    // The shared flag is still set, so callbacks keep appending during the tail. With the default
    // 150 ms at 48000 Hz that is about 7200 more mono samples. The thread serves no other command
    // meanwhile.
    std::this_thread::sleep_for(timing_.stop_tail);
    MicShared & shared = *mic_->shared;
    shared.recording.store(false, std::memory_order_release);
    (void)mic_->stream->pause();
    std::vector<float> samples;
    {
        std::lock_guard lock(shared.buffer_mutex);
        // Takes the samples without copying them, which keeps the lock short for the audio
        // callback, and leaves the shared buffer empty.
        samples.swap(shared.buffer);
    }
    const auto error = shared.error();
    // A stream error fails the Stop only when nothing was captured; otherwise the samples up to
    // the error are returned.
    if (error && samples.empty()) {
        return Error{std::format("the microphone stopped ({}); check it is plugged in", *error)};
    }
    if (error) {
        log_line(std::format("[capture] stream error mid-dictation ({}); keeping {} samples", *error, samples.size()));
    }
    return CapturedAudio{std::move(samples), mic_->rate};
}

void Capture::reopen_if_failed() {
    if (mic_ && mic_failed(*mic_)) reopen();
}

void Capture::check_device() {
    // A change of default device waits until the recording is over.
    if (recording_) return;
    auto device = audio_.default_input();
    std::optional<std::string> name;
    if (device) {
        if (auto read = device->name()) name = std::move(*read);
    }
    device.reset();  // the adapter may be asked again when the microphone reopens
    if (!mic_) {
        if (name) open();
    } else if (mic_failed(*mic_) || !name || *name != mic_->name) {
        reopen();
    }
}

void capture_thread(CaptureReceiver receiver, AudioInput & audio, CaptureTiming timing) {
    Capture capture(audio, timing);
    capture.open();
    for (;;) {
        auto received = receiver.receive(timing.idle_check);
        if (std::holds_alternative<CaptureReceiver::Closed>(received)) {
            capture.close();
            return;
        }
        if (std::holds_alternative<CaptureReceiver::Timeout>(received)) {
            capture.check_device();
            continue;
        }
        auto & command = std::get<CaptureCommand>(received);
        if (auto * start = std::get_if<CaptureCommand::Start>(&command.what)) {
            capture.start(std::move(start->bar));
        } else {
            auto & stop = std::get<CaptureCommand::Stop>(command.what);
            auto answer = capture.stop();
            try {
                stop.reply.set_value(std::move(answer));
            } catch (const std::future_error &) {
            }
            // Done after the reply, so the caller does not wait for a device to open.
            capture.reopen_if_failed();
        }
    }
}

void spawn_capture_thread(CaptureReceiver receiver, std::unique_ptr<AudioInput> audio) {
    // Both move-only objects are put behind shared pointers, which keeps the closure copyable and
    // lets its const call operator still move the receiver out.
    auto body = [receiver = std::make_shared<CaptureReceiver>(std::move(receiver)),
                 audio = std::shared_ptr<AudioInput>(std::move(audio))] {
        capture_thread(std::move(*receiver), *audio);
    };
    if (Status started = spawn_detached_named("tamsik-capture", std::move(body)); !started) {
        log_line("spawn capture thread: " + started.error());
        std::abort();
    }
}

}  // namespace quorvel
