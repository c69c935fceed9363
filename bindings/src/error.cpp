/*
 * Turns engine status codes and rejected strings into Error values. from_status sorts the code
 * into a kind and builds the message from the caller's context, the engine's status text and the
 * number; interior_nul builds its error from the offending bytes alone. The prefix that belongs to
 * a kind is not stored in the message: display() puts it in front when the text is asked for.
 */
#include "sornak_bind/error.h"

#include <format>

#include "sornak.h"

namespace sornak_bind {
namespace {

// Several statuses share a kind, so the number kept in the message is what still tells them apart.
// A status without a case of its own, SORNAK_STATUS_OK included, becomes Other.
ErrorKind kind_of_status(int status) {
    switch (status) {
        case SORNAK_STATUS_INVALID_ARGUMENT:
        case SORNAK_STATUS_SAMPLE_RATE_MISMATCH:
            return ErrorKind::InvalidArgument;
        case SORNAK_STATUS_NOT_IMPLEMENTED:
            return ErrorKind::NotImplemented;
        case SORNAK_STATUS_FILE_NOT_FOUND:
            return ErrorKind::ModelNotFound;
        case SORNAK_STATUS_GGUF_LOAD_ERROR:
        case SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE:
        case SORNAK_STATUS_UNSUPPORTED_VARIANT:
            return ErrorKind::LoadFailed;
        case SORNAK_STATUS_OUT_OF_MEMORY:
            return ErrorKind::OutOfMemory;
        case SORNAK_STATUS_BACKEND_ERROR:
            return ErrorKind::Backend;
        case SORNAK_STATUS_UNSUPPORTED_LANGUAGE:
        case SORNAK_STATUS_UNSUPPORTED_TASK:
        case SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS:
        case SORNAK_STATUS_PNC_UNSUPPORTED:
        case SORNAK_STATUS_ITN_UNSUPPORTED:
            return ErrorKind::Unsupported;
        case SORNAK_STATUS_BAD_STRUCT_SIZE:
            return ErrorKind::AbiMismatch;
        case SORNAK_STATUS_INPUT_TOO_LONG:
            return ErrorKind::InputTooLong;
        case SORNAK_STATUS_ABORTED:
            return ErrorKind::Aborted;
        case SORNAK_STATUS_OUTPUT_TRUNCATED:
            return ErrorKind::Truncated;
        case SORNAK_STATUS_OUTPUT_REPETITION:
            return ErrorKind::Repetition;
        case SORNAK_STATUS_ROLE_NOT_SERVED:
            return ErrorKind::UnsupportedRole;
        case SORNAK_STATUS_INPUT_TOO_SHORT:
            return ErrorKind::InputTooShort;
        default:
            return ErrorKind::Other;
    }
}

// Each prefix except the empty one for Other ends in a colon and a space, because display() joins
// prefix and message without a separator. The switch has no default, so a compiler that warns
// about unhandled enumerators can point at a kind added without a prefix.
std::string_view prefix_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidArgument:
            return "invalid argument: ";
        case ErrorKind::NotImplemented:
            return "not implemented by this model: ";
        case ErrorKind::ModelNotFound:
            return "model file not found: ";
        case ErrorKind::LoadFailed:
            return "model load failed: ";
        case ErrorKind::OutOfMemory:
            return "out of memory: ";
        case ErrorKind::Backend:
            return "backend error: ";
        case ErrorKind::Unsupported:
            return "unsupported request: ";
        case ErrorKind::AbiMismatch:
            return "ABI struct-size mismatch: ";
        case ErrorKind::InputTooLong:
            return "input too long: ";
        case ErrorKind::Aborted:
            return "operation aborted: ";
        case ErrorKind::Truncated:
            return "output truncated before end-of-stream: ";
        case ErrorKind::Repetition:
            return "output began repeating before end-of-stream: ";
        case ErrorKind::UnsupportedRole:
            return "unsupported role: ";
        case ErrorKind::InputTooShort:
            return "input too short: ";
        case ErrorKind::VersionMismatch:
            return "native library version mismatch: ";
        case ErrorKind::InteriorNul:
            return "string contains an interior NUL byte: ";
        case ErrorKind::Other:
            return "";
    }
    // Reached only when the kind holds a value outside the cases above; without it control would
    // run off the end of the function.
    return "";
}

}  // namespace

Error Error::from_status(int status, std::string_view context) {
    const char * text = sornak_status_string(status);
    // A std::string must not be built from null, so a null text is replaced by the number: status
    // 40 without a text would read "status 40 (status 40)".
    const std::string status_text = text ? std::string(text) : std::format("status {}", status);
    Error e;
    e.kind = kind_of_status(status);
    // Status 4 with the context "run" gives "run: gguf load error (status 4)"; an empty context
    // drops its colon as well.
    e.message = context.empty() ? std::format("{} (status {})", status_text, status)
                                : std::format("{}: {} (status {})", context, status_text, status);
    return e;
}

Error Error::interior_nul(std::string_view bytes) {
    Error e;
    e.kind = ErrorKind::InteriorNul;
    // The whole input is kept, with the NUL and what follows it.
    e.nul_bytes = std::string(bytes);
    // Zero-based offset of the first NUL byte; callers have already found one, otherwise this
    // would be npos.
    e.nul_position = bytes.find('\0');
    e.message = std::format("nul byte found in provided data at position: {}", e.nul_position);
    return e;
}

std::string Error::display() const { return std::string(prefix_of(kind)) + message; }

}  // namespace sornak_bind
