// Keeps decoder loops out of transcripts: a guard asked after every generated token that stops a
// decode once its output repeats one block many times, and a trim for decodes that ran out of
// budget. Both do nothing when SORNAK_NO_REPETITION_GUARD is on (read once per process).
#pragma once

#include <cstdint>
#include <vector>

namespace sornak {

// True when the output (generated tokens only, no prompt) ends in enough copies of one block of
// 1 to 128 tokens; the repeats are then cut so that one copy is kept. Logs at `level`, naming
// `label`.
bool stop_on_repetition(std::vector<int32_t> & tokens, const char * label, int level);

// For a decode stopped by its budget or context: cuts a tail of repeats of one block of 1 to 256
// tokens down to one copy. Logs at `level` when it cuts.
void trim_repetition_at_budget(std::vector<int32_t> & tokens, const char * label, int level);

}  // namespace sornak
