// A record stream on one PulseAudio source. It is connected corked, so that cork and uncork are
// pause and play, and it never follows another source: when its source goes away the stream fails
// and reports it, and the capture decides where to go next.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>

#include <memory>
#include <string>

#include "capture/audio_input.h"
#include "pulse_main_loop.h"

namespace quorvel {

// With the loop's lock held.
Result<std::unique_ptr<InputStream>> open_pulse_stream(std::shared_ptr<PulseMainLoop> loop, pa_context * context,
                                                       const std::string & source, const pa_channel_map & map,
                                                       const InputConfig & config, StreamCallbacks callbacks);

}  // namespace quorvel
