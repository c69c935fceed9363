// What a hold needs of the microphone's capture thread: Start at key-down, and Stop with a reply
// that carries the hold's audio.
#pragma once

#include <cstdint>
#include <future>
#include <vector>

#include "util/result.h"

namespace quorvel {

// The recorded mono samples at the device's own rate.
struct CapturedAudio {
    std::vector<float> samples;
    uint32_t rate = 0;
};

// The answer to one Stop: the audio, or the capture thread's error text.
using CaptureReply = std::future<Result<CapturedAudio>>;

// Commands are served in the order they were sent, from whatever thread. Both calls return at
// once: the hold lifecycle sends them under its lock, so that the Stop of one hold always goes
// ahead of the Start of the next.
class CaptureChannel {
  public:
    virtual ~CaptureChannel() = default;
    // Start recording; a Start that cannot be delivered is ignored.
    virtual void start() = 0;
    // Stop recording. A Stop that cannot be delivered answers "capture thread is gone".
    virtual CaptureReply stop() = 0;
};

// Waits for the reply; one that the capture thread dropped unanswered is "capture thread dropped
// the reply".
Result<CapturedAudio> await_capture(CaptureReply & reply);

}  // namespace quorvel
