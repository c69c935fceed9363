/*
 * Turns a status number into fixed English text by using it as an index into a constant table. The
 * strings have static storage, so callers never free them.
 */
#include "sornak.h"

namespace {

constexpr const char * kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};
// Ties the table's length to the code for too-short input. Only the count is checked, so entries
// must also be kept in the order of the status values.
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == SORNAK_STATUS_INPUT_TOO_SHORT + 1);

}  // namespace

extern "C" const char * sornak_status_string(int status) {
    constexpr int n = sizeof kStatusTexts / sizeof kStatusTexts[0];
    // Negative and too-large numbers get the fallback text instead of indexing outside the table.
    return (status >= 0 && status < n) ? kStatusTexts[status] : "unknown status";
}
