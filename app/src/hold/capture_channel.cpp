/*
 * Waits for the capture thread's answer and turns a dropped reply into an ordinary error result.
 */
#include "hold/capture_channel.h"

namespace quorvel {

Result<CapturedAudio> await_capture(CaptureReply & reply) {
    try {
        return reply.get();
    } catch (const std::future_error &) {
        return Error{"capture thread dropped the reply"};
    }
}

}  // namespace quorvel
