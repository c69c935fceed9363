// Every failure of the bindings: the engine's statuses, the version check and strings that cannot
// cross the C API, each with a readable message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sornak_bind/transcript.h"

namespace sornak_bind {

enum class ErrorKind {
    InvalidArgument,  // statuses 1 and 9; a count above INT32_MAX
    NotImplemented,   // 2
    ModelNotFound,    // 3
    LoadFailed,       // 4, 5, 6
    OutOfMemory,      // 7
    Backend,          // 8
    Unsupported,      // 10, 11, 12, 15, 16
    AbiMismatch,      // 14
    InputTooLong,     // 17
    Aborted,          // 13
    Truncated,        // 18
    Repetition,       // 19
    UnsupportedRole,  // 20
    InputTooShort,    // 21
    VersionMismatch,  // the version check
    InteriorNul,      // a string with a NUL byte inside
    Other,            // any other status
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message = {};
    // What the engine produced before it stopped (Aborted, Truncated and Repetition of a run).
    std::optional<Transcript> partial = {};
    // InteriorNul: the offending bytes and the position of their first NUL.
    std::string nul_bytes = {};
    size_t nul_position = 0;

    // "{context}: {status text} (status {code})", or without "{context}: " when it is empty.
    static Error from_status(int status, std::string_view context);
    // The error of a string holding a NUL byte.
    static Error interior_nul(std::string_view bytes);

    // The kind's prefix filled with the message, e.g. "model load failed: load /m.gguf: gguf load
    // error (status 4)".
    std::string display() const;
};

}  // namespace sornak_bind
