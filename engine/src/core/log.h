// The engine's one process-wide log sink: standard error unless a callback is installed.
#pragma once

#include "sornak.h"

namespace sornak {

enum LogLevel : int { kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogDebug = 4 };

// printf-style; the text is cut to 1,023 bytes. Allocates nothing.
void log_message(int level, const char * format, ...) __attribute__((format(printf, 2, 3)));

// Logs "<prefix>: <text>" at error level and answers GGUF_LOAD_ERROR: the usual refusal of a
// file's content by a reader.
sornak_status log_load_error(const char * prefix, const char * format, ...) __attribute__((format(printf, 2, 3)));

// As a callback: drop every message.
void log_silent(int level, const char * text, void * user_data);

// Hands an already formatted line to an installed callback only: with no callback (or the silent
// one) nothing is written. For diagnostics that must not reach standard error by default.
void log_to_callback(int level, const char * text);

// Installs the sink's callback (null restores standard error).
void set_log_callback(sornak_log_callback callback, void * user_data);

}  // namespace sornak
