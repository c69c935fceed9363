// What a hold needs of the microphone's capture thread: Start at key-down, and Stop with a reply
// that carries the hold's audio.
#pragma once

#include <memory>

#include "capture/capture_channel.h"

namespace quorvel {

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

// The capture thread's own channel, with "bar-level" going to `bar` while recording.
class ThreadCaptureChannel final : public CaptureChannel {
  public:
    ThreadCaptureChannel(CaptureSender sender, std::shared_ptr<BarEventTarget> bar)
        : sender_(std::move(sender)), bar_(std::move(bar)) {}
    void start() override { capture_start(sender_, bar_); }
    CaptureReply stop() override { return capture_send_stop(sender_); }

  private:
    CaptureSender sender_;
    std::shared_ptr<BarEventTarget> bar_;
};

}  // namespace quorvel
