// The lengths and constants of the diarizer's streaming forward: the model file's stream keys, a
// caller's latency preset, then the SORNAK_SORTFORMER_STREAM_ environment overrides.
#pragma once

#include <cstdint>

#include "arch/sortformer/hparams.h"

namespace sornak::sortformer {

struct StreamSettings {
    int32_t chunk_len = 188;  // encoder frames a chunk advances
    int32_t lc = 1;           // context frames on each side (context mode)
    int32_t rc = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t update_period = 188;  // least frames moved from the FIFO to the cache at once
    int32_t silence_slots_per_speaker = 3;
    float silence_threshold = 0.2f;  // a frame is silent when its probabilities sum below this
    float score_floor = 0.25f;
    float recent_boost = 0.05f;
    float double_boost_rate = 0.75f;
    float single_boost_rate = 1.5f;
    float positive_quota_rate = 0.5f;
    int32_t sentinel_index = 99999;  // marks an unused cache entry
    int32_t first_chunk_frames = 0;  // first-chunk mode (multi-talker runs); 0: context mode
    int32_t lookback_frames = 0;
    int32_t drop_frames = 0;
};

// Latency presets of the diarization extension: 1 very high, 2 high, 3 low; others apply none.
StreamSettings stream_settings(const SortformerHparams & hp, uint32_t preset);

}  // namespace sornak::sortformer
