/*
 * Finds the default microphone and hands it out as a device that can name itself, suggest a format
 * and open a stream. Creating the input starts only the loop's thread; the connection is made when
 * a device is looked up or a stream is opened. A device works on a copy of the source as it was at
 * lookup, and shares the connection with the input that made it, so it can outlive that input.
 */
#include "pulse_audio_input.h"

#include <pulse/sample.h>

#include <optional>
#include <string>
#include <utility>

#include "pulse_connection.h"
#include "pulse_input_stream.h"

namespace quorvel {
namespace {

// Formats the capture converts itself; for any other the server converts to 32-bit float.
InputConfig config_for(const pa_sample_spec & sample) {
    // A 32-bit stereo source at 48000 Hz gives F32, 2 channels, 48000.
    const bool s16 = sample.format == PA_SAMPLE_S16NE;
    return InputConfig{s16 ? SampleFormat::I16 : SampleFormat::F32,
                       pa_sample_format_to_string(s16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE), sample.channels,
                       sample.rate};
}

class PulseDevice : public InputDevice {
  public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, PulseSource source)
        : connection_(std::move(connection)), source_(std::move(source)) {}

    Result<std::string> name() override {
        if (!source_.description) return Error{"the source has no description"};
        return *source_.description;
    }

    Result<InputConfig> default_config() override {
        if (!pa_sample_spec_valid(&source_.sample)) return Error{"the source reports no valid sample format"};
        return config_for(source_.sample);
    }

    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig & config, StreamCallbacks callbacks) override {
        PulseLock lock(*connection_->loop);
        // The server may have gone since the lookup, so the connection is checked, and remade if
        // needed, under the same lock the opening uses.
        if (!connection_->connect()) return Error{"no connection to the sound server"};
        return open_pulse_stream(connection_->loop, connection_->context, source_.name, source_.map, config,
                                 std::move(callbacks));
    }

  private:
    std::shared_ptr<PulseConnection> connection_;
    PulseSource source_;
};

}  // namespace

Result<std::unique_ptr<PulseAudioInput>> PulseAudioInput::create() {
    auto loop = PulseMainLoop::start();
    if (!loop) return Error{loop.error()};
    auto connection = std::make_shared<PulseConnection>(std::move(*loop));
    return std::unique_ptr<PulseAudioInput>(new PulseAudioInput(std::move(connection)));
}

PulseAudioInput::~PulseAudioInput() = default;

std::unique_ptr<InputDevice> PulseAudioInput::default_input() {
    std::optional<PulseSource> source;
    {
        PulseLock lock(*connection_->loop);
        source = connection_->default_source();
    }
    // Null stands for no source, a monitor source and an unreachable server alike.
    if (!source) return nullptr;
    return std::make_unique<PulseDevice>(connection_, std::move(*source));
}

}  // namespace quorvel
