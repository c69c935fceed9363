/*
 * Opens the default input device and wires its stream to a fresh MicInput. The callbacks hold the
 * MicInput, which shares one MicShared with the returned OpenMic, so the capture thread and the
 * audio callbacks meet only in that object. The stream is paused at once and waits for play. One
 * function returns the error text, the other logs it and returns nothing.
 */
#include "capture/open_mic.h"

#include <format>
#include <utility>

#include "util/log.h"

namespace quorvel {

Result<OpenMic> open_input(AudioInput & audio, const SteadyNow & now) {
    auto device = audio.default_input();
    if (!device) return Error{std::string(kNoMicrophone)};
    // A missing name is not an error here; it becomes an empty string in the OpenMic.
    auto name = device->name();
    auto config = device->default_config();
    if (!config) return Error{"default input config: " + config.error()};

    auto shared = std::make_shared<MicShared>();
    auto input = std::make_shared<MicInput>(shared, config->channels, now);
    StreamCallbacks callbacks;
    // Only the callback that matches the device's format is set; a format with no conversion ends
    // the opening before a stream is built.
    switch (config->format) {
        case SampleFormat::F32:
            callbacks.on_f32 = [input](std::span<const float> s) { input->on_input_f32(s); };
            break;
        case SampleFormat::I16:
            callbacks.on_i16 = [input](std::span<const int16_t> s) { input->on_input_i16(s); };
            break;
        case SampleFormat::U16:
            callbacks.on_u16 = [input](std::span<const uint16_t> s) { input->on_input_u16(s); };
            break;
        case SampleFormat::Other:
            return Error{"unsupported sample format " + config->format_name};
    }
    callbacks.on_error = [input](const std::string & text) { input->on_stream_error(text); };

    auto stream = device->build_stream(*config, std::move(callbacks));
    if (!stream) return Error{"build input stream: " + stream.error()};
    (void)(*stream)->pause();
    return OpenMic{name ? std::move(*name) : std::string(), config->rate, std::move(shared), std::move(*stream)};
}

std::optional<OpenMic> open_mic(AudioInput & audio, const SteadyNow & now) {
    auto mic = open_input(audio, now);
    if (!mic) {
        log_line("[capture] mic not ready: " + mic.error());
        return std::nullopt;
    }
    log_line(std::format("[capture] mic ready: {} at {} Hz (paused)", mic->name, mic->rate));
    // OpenMic owns its stream through a unique_ptr and cannot be copied, so it is moved out of the
    // Result.
    return std::move(*mic);
}

// The error is not cleared for the life of a MicShared, so a failed microphone recovers only by
// being opened again, which makes a new one.
bool mic_failed(const OpenMic & mic) { return mic.shared->error().has_value(); }

}  // namespace quorvel
