// What the capture thread needs of the system's audio input: the default input device, its name
// and default configuration, and a paused input stream that delivers interleaved samples to a
// callback on the audio system's own thread. The PulseAudio adapter implements it; tests use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace quorvel {

enum class SampleFormat { F32, I16, U16, Other };

struct InputConfig {
    SampleFormat format = SampleFormat::F32;
    std::string format_name;  // the library's name of the format, for "unsupported sample format {}"
    uint32_t channels = 1;
    uint32_t rate = 0;
};

// The stream's callbacks, each called on the audio system's thread; only the one matching the
// configuration's sample format is ever called.
struct StreamCallbacks {
    std::function<void(std::span<const float>)> on_f32;
    std::function<void(std::span<const int16_t>)> on_i16;
    std::function<void(std::span<const uint16_t>)> on_u16;
    std::function<void(const std::string &)> on_error;
};

// An open input stream; destroying it closes the stream, after which no callback runs.
class InputStream {
  public:
    virtual ~InputStream() = default;
    virtual Status play() = 0;
    virtual Status pause() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    virtual Result<std::string> name() = 0;
    virtual Result<InputConfig> default_config() = 0;
    virtual Result<std::unique_ptr<InputStream>> build_stream(const InputConfig & config,
                                                              StreamCallbacks callbacks) = 0;
};

class AudioInput {
  public:
    virtual ~AudioInput() = default;
    // The system's default input device, or nothing when there is none.
    virtual std::unique_ptr<InputDevice> default_input() = 0;
};

}  // namespace quorvel
