// What a diarization run hands back: per-frame speaker activity probabilities.
#pragma once

#include <cstdint>
#include <vector>

namespace sornak {

struct DiarizeOutput {
    std::vector<float> probs;  // n_frames rows of n_speakers values
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
};

}  // namespace sornak
