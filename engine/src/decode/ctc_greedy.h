// Greedy CTC decoding of frame-major logits on the host: each frame's arg-max, with repeats
// collapsed and blanks dropped, and the frame of each emitted token.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sornak {

// One emitted token: its id, the frame it was read at and its confidence.
struct CtcEmission {
    int32_t id = 0;
    int32_t frame = 0;
    float confidence = 0.0f;
};

struct CtcGreedyOptions {
    int32_t blank = 0;
    // Ids that are never emitted; they still count as the previous frame's id.
    std::span<const int32_t> never_emitted;
    // The token's softmax probability at its frame (summed in double); 0 when off.
    bool confidences = false;
};

// Arg-max of one frame: the first maximum, 0 with fewer than two classes.
int32_t ctc_frame_argmax(const float * row, int classes);

// Replaces `out` by the greedy path of `frames` rows of `classes` logits: frame t's arg-max k is
// emitted (k, t) when k is not the blank, not never-emitted and not the previous frame's arg-max.
// A blank between two equal ids makes the second a token of its own. Nothing for no logits or no
// frame.
void ctc_greedy_path(const float * logits, int classes, int frames, const CtcGreedyOptions & options,
                     std::vector<CtcEmission> * out);

}  // namespace sornak
