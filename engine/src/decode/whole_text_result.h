// The result of a decoder that gives one text for a whole utterance, in the session or in a batch
// entry alike: the text, the raw text, one segment over the audio carrying the text, no tokens or
// words, timestamp kind NONE.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "model/session.h"
#include "sornak.h"

namespace sornak {

// n_samples of audio in milliseconds (integer division); 0 for a rate that is not positive.
inline int64_t audio_duration_ms(int64_t n_samples, int32_t sample_rate) {
    return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

// `Result` is a sornak_session or a UtteranceResult; has-result is set.
template <class Result>
void store_whole_text(Result & r, std::string text, std::string raw_text, int64_t t1_ms) {
    SegmentEntry segment;
    segment.text = text;
    segment.t1_ms = t1_ms;
    r.text = std::move(text);
    r.raw_text = std::move(raw_text);
    r.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    r.has_result = 1;
    r.segments.push_back(std::move(segment));
}

}  // namespace sornak
