// Cutting a long recording into segments the single-pass run can take: scan blocks, speech
// intervals from the VAD head's per-frame probabilities, the pauses between them, and the cuts at
// those pauses. Pure functions; the scan itself is a callback so that the plan can be driven by
// any source of speech intervals.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fastconformer/hparams.h"
#include "sornak.h"

namespace sornak::parakeet {

struct LongformConfig {
    int32_t sample_rate = 0;
    double frame_seconds = 0.0;  // seconds per encoder frame
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.0;
    double min_gap_seconds = 0.0;
    double max_segment_seconds = 0.0;
    double min_segment_seconds = 0.0;
    double min_pause_seconds = 0.0;
    double scan_block_seconds = 0.0;
    double tail_floor_seconds = 0.1;
    double tail_seconds = 0.5;
    int32_t min_samples = 320;  // shorter blocks count as speech, shorter tails are dropped
};

struct SpeechInterval {
    double start = 0.0;  // seconds
    double end = 0.0;
};

struct LongformSegment {
    int64_t first = 0;  // samples on the input's clock
    int64_t count = 0;
};

// (start sample, block length, intervals out in seconds from the block start) → status.
using LongformScan = std::function<sornak_status(int64_t, int64_t, std::vector<SpeechInterval> &)>;

LongformConfig longform_config(const fastconformer::EncoderHparams & hp);

// Whether the whole input is one segment of the segmenter.
bool fits_one_segment(int64_t n_samples, const LongformConfig & cfg);

// Block lengths covering n samples; no block after the first is shorter than the tail.
std::vector<int64_t> scan_blocks(int64_t n_samples, const LongformConfig & cfg);

// Runs of frames at or above the threshold, short gaps merged, short runs dropped.
std::vector<SpeechInterval> speech_intervals(const float * probs, int n_frames, const LongformConfig & cfg);

// Pauses of at least min_pause_seconds between the intervals (sorted here) and up to `end`.
std::vector<SpeechInterval> silence_gaps(std::vector<SpeechInterval> & intervals, const LongformConfig & cfg,
                                         double end);

// Scans block after block and cuts at pauses so that no segment exceeds max_segment_seconds;
// stretches without speech give no segment. A failing scan ends planning with its status.
sornak_status plan_segments(int64_t n_samples, const LongformConfig & cfg, const LongformScan & scan,
                            std::vector<LongformSegment> & out);

}  // namespace sornak::parakeet
