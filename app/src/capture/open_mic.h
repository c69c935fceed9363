// Opening the default input device: a stream that stays open, paused, between recordings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/audio_input.h"
#include "capture/mic_input.h"
#include "util/result.h"

namespace quorvel {

inline constexpr std::string_view kNoMicrophone =
    "no microphone found; plug one in or set a default input in your desktop's sound settings";

struct OpenMic {
    std::string name;  // empty when the device reports none
    uint32_t rate = 0;
    std::shared_ptr<MicShared> shared;
    std::unique_ptr<InputStream> stream;  // declared last: closed before anything else goes
};

Result<OpenMic> open_input(AudioInput & audio, const SteadyNow & now);

// open_input with its log lines; nothing when it failed.
std::optional<OpenMic> open_mic(AudioInput & audio, const SteadyNow & now);

// The stream reported an error since it was opened.
bool mic_failed(const OpenMic & mic);

}  // namespace quorvel
