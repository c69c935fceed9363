// The microphone through a PulseAudio server (or PipeWire's pulse server): the server's default
// source, described by its description and sample format, recorded by a stream that is corked while
// paused. A subscription to server and source changes tells when the default must be looked up again.
#pragma once

#include <memory>

#include "capture/audio_input.h"

namespace quorvel {

struct PulseConnection;

class PulseAudioInput : public AudioInput {
  public:
    // Starts the client's loop thread; it connects to the server (from PULSE_SERVER or the usual
    // places) when first asked, and again after the server went away.
    static Result<std::unique_ptr<PulseAudioInput>> create();
    ~PulseAudioInput() override;

    std::unique_ptr<InputDevice> default_input() override;

  private:
    explicit PulseAudioInput(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace quorvel
