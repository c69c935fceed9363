// The moss transcript: the decoded text marks speaker turns inline with speaker tags ("[S2]") and
// time markers ("[12.5]"); this turns it into segments (one per turn, with times and speaker),
// speaker segments, the full text without the markup and the returned timestamp kind, honouring
// the caller's diarize and timestamps choices. Pure byte processing: every byte looked for is
// ASCII, so multi-byte UTF-8 passes through whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/session.h"
#include "sornak.h"

namespace sornak::moss {

// A time marker "[<digits>[.<digits>]]" at `pos`: its value in milliseconds (three fraction
// digits, the fourth rounding half up, the rest ignored) and the position after "]". False for
// anything else, a value past int64 or a marker cut off by the end of the text.
bool parse_time_marker(std::string_view text, size_t pos, int64_t * ms, size_t * end);

// A speaker tag "[S<number>]" at `pos` with a number from 1 below 2^31; the position after "]".
bool parse_speaker_tag(std::string_view text, size_t pos, int32_t * speaker, size_t * end);

// Without leading and trailing spaces, tabs, line feeds and carriage returns.
std::string trim_space(std::string_view text);

// Turns and their text; false, with the outputs untouched, when the text holds no speaker tag.
// Unknown times are filled in from the neighbouring turns and the audio's duration.
bool parse_transcript(std::string_view decoded, int64_t duration_ms, std::vector<SegmentEntry> * segments,
                      std::vector<SpeakerSegmentEntry> * speakers, std::string * text);

// Speakers kept only when diarization is on; times zeroed unless timestamps are asked for.
void apply_output_options(const sornak_run_params * params, std::vector<SegmentEntry> * segments,
                          std::vector<SpeakerSegmentEntry> * speakers);

// SEGMENT when parameters ask for timestamps (AUTO included), else NONE.
sornak_timestamps returned_timestamp_kind(const sornak_run_params * params);

// Where a transcript goes: the session's result or a batch entry.
struct TranscriptFields {
    std::vector<SegmentEntry> & segments;
    std::vector<SpeakerSegmentEntry> & speakers;
    std::string & text;
    std::string & raw_text;
    int32_t & timestamp_kind;
};

// The raw text, then the parsed turns with the output options; without speaker tags one segment
// of the whole decoded text over the audio (its times kept whatever was asked), kind NONE.
void assemble_transcript(const sornak_run_params * params, const std::string & decoded, int64_t duration_ms,
                         TranscriptFields out);

// `Result` is a sornak_session or an UtteranceResult.
template <class Result>
void store_transcript(Result & r, const sornak_run_params * params, const std::string & decoded, int64_t duration_ms) {
    assemble_transcript(params, decoded, duration_ms,
                        {r.segments, r.speaker_segments, r.text, r.raw_text, r.timestamp_kind});
}

}  // namespace sornak::moss
