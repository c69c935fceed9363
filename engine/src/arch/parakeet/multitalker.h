// The speaker-attributed run of a parakeet model that embeds a diarizer: the diarizer's streaming
// forward over the whole recording, one transcription per active speaker steered by that speaker's
// activity (in one pass, or chunk by chunk through the cache-aware encoder), and the per-speaker
// results merged on the recording's clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "model/session.h"
#include "sornak.h"

namespace sornak::parakeet {

// A diarizer probability above this marks the speaker as talking.
inline constexpr float kSpeakerActive = 0.5f;
// What masked steering writes where a feature was exactly 0.
inline constexpr float kMaskedZero = -16.6355f;

// Steering modes, as SpeakerSupervision names them.
inline constexpr uint8_t kSteerMasked = 0;
inline constexpr uint8_t kSteerKernels = 1;

// One transcribed speaker: its diarizer slot (0-based) and its own result.
struct SpeakerResult {
    int32_t speaker = 0;
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    std::string raw_text;
};

// The diarizer's output: n_frames × n_speakers probabilities, frame after frame.
struct SpeakerActivity {
    const float * probs = nullptr;
    int32_t n_frames = 0;
    int32_t n_speakers = 0;

    float at(int32_t frame, int32_t speaker) const {
        return probs[static_cast<size_t>(frame) * static_cast<size_t>(n_speakers) + static_cast<size_t>(speaker)];
    }
    // Whether the speaker's highest probability over frames [begin, end) marks it as talking.
    bool active_in(int32_t speaker, int32_t begin, int32_t end) const;
    // One speaker's probabilities over every frame.
    std::vector<float> column(int32_t speaker) const;
    // 1 where any other of the `active` speakers talks, else 0, over every frame.
    std::vector<float> background(const std::vector<int32_t> & active, int32_t speaker) const;
};

// The cache-aware encoder's chunks, which both the diarizer and every speaker's stream walk.
struct ChunkGeometry {
    int32_t v = 8;         // mel frames per encoder frame
    int32_t chunk = 0;     // encoder frames per chunk
    int32_t first = 0;     // mel frames of the first chunk
    int32_t later = 0;     // mel frames of every later chunk
    int32_t lookback = 0;  // mel frames before every later chunk
    int32_t drop = 0;      // pre-encoded frames dropped from every later chunk
};
// INVALID_ARGUMENT, logged, for a full-attention encoder (no right context, so no chunk);
// GGUF_LOAD_ERROR, logged, when the contexts give no chunk within 32-bit frame counts.
sornak_status chunk_geometry(const fastconformer::EncoderHparams & hp, ChunkGeometry * out);

struct StageTimes {
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// `mode` is kSteerMasked or kSteerKernels. Both append one result per speaker that produced one,
// in the order of `active`, and add their stage times.
sornak_status decode_speakers_offline(ParakeetSession & session, const ParakeetModel & model, const float * pcm,
                                      int n_samples, const sornak_run_params & params, const SpeakerActivity & activity,
                                      const std::vector<int32_t> & active, uint8_t mode,
                                      std::vector<SpeakerResult> & out, StageTimes & times);
sornak_status decode_speakers_streaming(ParakeetSession & session, const ParakeetModel & model, const float * pcm,
                                        int n_samples, const sornak_run_params & params,
                                        const SpeakerActivity & activity, const std::vector<int32_t> & active,
                                        uint8_t mode, std::vector<SpeakerResult> & out, StageTimes & times);

// The background of SORNAK_MULTITALKER_REF_BG_COMPAT for the n_k frames from `first_frame`: the
// activity of diarizer slots 0 … A_c − 1 but the speaker's own, A_c being the number of `active`
// speakers talking in frames [lo, hi), as a reference decoder built it.
std::vector<float> reference_background(const SpeakerActivity & activity, const std::vector<int32_t> & active,
                                        int32_t speaker, int32_t lo, int32_t hi, int32_t first_frame, int32_t n_k);

// The encoder frames a one-pass kernel decode keeps for a speaker: every chunk of `chunk_len`
// frames in which the speaker, or the chunk before, is active (and one frame past the last
// chunk). Empty when the speaker is never active or chunk_len < 1.
std::vector<int32_t> kept_chunk_frames(const SpeakerActivity & activity, int32_t speaker, int32_t chunk_len);

// Moves times measured on the kept frames (frame_ms per frame) back to the recording's clock.
void map_kept_times(SpeakerResult & result, int32_t frame_ms, const std::vector<int32_t> & kept);

// Moves the session's result into a speaker result.
SpeakerResult take_speaker_result(sornak_session & session, int32_t speaker);

// Appends every segment of the results to the session's (cleared) result ordered by start time,
// equal starts in result order, with speaker numbers (slot + 1) and indices renumbered.
void merge_speaker_results(sornak_session & session, const std::vector<SpeakerResult> & results);

}  // namespace sornak::parakeet
