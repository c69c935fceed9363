// The body of the thread that every finished hold starts: from the hold's audio to the text in
// the focused application, the history and the statistics, with exactly one "hold-ended".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/defaults.h"
#include "download/download_progress.h"
#include "engine/engine.h"
#include "engine/engine_state.h"
#include "hold/capture_channel.h"
#include "hold/dictation_app.h"
#include "hold/injector.h"

namespace quorvel {

// A hold shorter than this, or with less audio, is too short to transcribe.
inline constexpr uint64_t kShortestHoldMs = 120;
inline constexpr double kShortestRecordingSecs = 0.3;

inline constexpr uint32_t kDefaultSampleRate = 16000;

// "samplerate" when an integer from 8,000 to 192,000 (the range the settings page allows and the
// resampler serves), else 16000.
uint32_t target_sample_rate(const AppConfig & config);

// "language" when a string (else "en"); the string items of "vocabulary" joined with ", ".
RunArgs dictation_run_args(const AppConfig & config);

// Why there is no engine to run: the last load's sentence, the download's progress, or
// "model still loading".
std::string engine_missing_message(const EngineState & engine, const DownloadProgress & download);

// `reply`: the answer to the Stop that ended the hold; `method`: the one selected then.
void dictation_worker(DictationApp & app, CaptureReply reply, uint64_t held_ms, InjectMethod method);

// Ends a hold with a failure: logged, shown on the bar for a while, "hold-ended" without a text.
void report_failure(DictationApp & app, uint64_t held_ms, const std::string & message);

}  // namespace quorvel
