// The dictation worker's history step: append the text to history.jsonl, count it in the
// statistics, and tell the windows.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/defaults.h"
#include "shell/shell.h"

namespace quorvel {

// `config`: the snapshot the worker took for this dictation; `text`: the cleaned, non-empty text;
// `ms`: the processing time; `audio_secs`: the captured audio's length. Failures are logged
// ("[hotkey] history: {}", "[hotkey] stats: {}"), never returned: the dictation goes on.
void record_dictation(Shell & shell, const AppConfig & config, std::string_view text, uint64_t ms, double audio_secs);

}  // namespace quorvel
