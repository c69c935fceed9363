// How the text a granite_speech decode generates becomes the run's result: the word-timestamp
// tags ("[T:<centiseconds>]" after each word) and the speaker-turn tags ("[Speaker <n>]:") the
// model writes when asked, or one segment over the audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/model.h"
#include "model/session.h"
#include "sornak.h"

namespace sornak::granite {

// Words between timestamp tags, each ending at its tag's time (a value below the previous one
// wraps by 10,000 ms); the text after the last tag ends at max(audio_ms, that tag's time).
// *out_text gets the words joined by spaces; with a word, one segment holds them all. Whether a
// tag was found.
bool parse_word_timestamps(std::string * out_text, const std::string & text, int64_t audio_ms,
                           std::vector<WordEntry> * words, std::vector<SegmentEntry> * segments);

// Speaker turns opened by "[Speaker <n>]" (n ≥ 1, an optional ":" and one space after it): a
// segment per turn with its speaker and, for each attributed turn, a speaker segment without
// times or score. False, the outputs untouched, without a tag.
bool parse_speaker_turns(const std::string & text, std::vector<SegmentEntry> * segments,
                         std::vector<SpeakerSegmentEntry> * speaker_segments, std::string * out_text);

// The decoded text as the run's result (raw text, words or turns where the run asked for them,
// else one segment 0 … audio_ms), marked as present.
void assemble_session_result(const GraniteModel & model, const sornak_run_params * params, const std::string & text,
                             int64_t audio_ms, sornak_session * session);
void assemble_utterance_result(const GraniteModel & model, const sornak_run_params * params, const std::string & text,
                               int64_t audio_ms, UtteranceResult * result);

}  // namespace sornak::granite
