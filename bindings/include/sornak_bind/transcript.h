// The copied result of one run: everything the session's getters report, in owned records, so it
// outlives the session's next run and its release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sornak.h"

namespace sornak_bind {

struct Segment {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;  // 1-based; 0 when not attributed
};

struct SpeakerSegment {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;  // 1-based
    float score = 0.0f;   // NaN when there is none
};

struct Word {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct Token {
    std::string text;  // the token piece
    int32_t id = 0;
    float confidence = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = 0;
};

// Milliseconds: the model's load, and the last run's front end, encoder and decoder.
struct Timings {
    float load_ms = 0.0f;
    float frontend_ms = 0.0f;
    float encode_ms = 0.0f;
    float decode_ms = 0.0f;
};

// A timestamp kind as the engine reports it; anything outside the enumeration reads as none.
sornak_timestamps timestamps_kind(int32_t value);

struct Transcript {
    std::string text;      // the final text
    std::string raw_text;  // before the model's own normalisation
    std::vector<Segment> segments;
    std::vector<SpeakerSegment> speaker_segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    std::optional<std::string> language;  // absent when the engine reports none
    Timings timings;
    sornak_timestamps timestamps = SORNAK_TIMESTAMPS_NONE;  // what the run returned

    // Copies the session's last result. Records the engine refuses to fill keep their zeros.
    static Transcript read(sornak_session * session);
};

}  // namespace sornak_bind
