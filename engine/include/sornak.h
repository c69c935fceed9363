/* Sornak: the speech-recognition engine's public C API. */
#ifndef SORNAK_H
#define SORNAK_H

#if defined(SORNAK_BUILDING)
#define SORNAK_API __attribute__((visibility("default")))
#else
#define SORNAK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Every call that can fail returns one of these; 0 is success. */
typedef enum sornak_status {
    SORNAK_STATUS_OK = 0,
    SORNAK_STATUS_INVALID_ARGUMENT = 1,
    SORNAK_STATUS_NOT_IMPLEMENTED = 2,
    SORNAK_STATUS_FILE_NOT_FOUND = 3,
    SORNAK_STATUS_GGUF_LOAD_ERROR = 4,
    SORNAK_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    SORNAK_STATUS_UNSUPPORTED_VARIANT = 6,
    SORNAK_STATUS_OUT_OF_MEMORY = 7,
    SORNAK_STATUS_BACKEND_ERROR = 8,
    SORNAK_STATUS_SAMPLE_RATE_MISMATCH = 9,
    SORNAK_STATUS_UNSUPPORTED_LANGUAGE = 10,
    SORNAK_STATUS_UNSUPPORTED_TASK = 11,
    SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
    SORNAK_STATUS_ABORTED = 13,
    SORNAK_STATUS_BAD_STRUCT_SIZE = 14,
    SORNAK_STATUS_PNC_UNSUPPORTED = 15,
    SORNAK_STATUS_ITN_UNSUPPORTED = 16,
    SORNAK_STATUS_INPUT_TOO_LONG = 17,
    SORNAK_STATUS_OUTPUT_TRUNCATED = 18,
    SORNAK_STATUS_OUTPUT_REPETITION = 19,
    SORNAK_STATUS_ROLE_NOT_SERVED = 20,
    SORNAK_STATUS_INPUT_TOO_SHORT = 21,
    SORNAK_STATUS_FORCE_32BIT = 0x7fffffff
} sornak_status;

/* Receives every engine log line: level 1 info, 2 warning, 3 error, 4 debug. */
typedef void (*sornak_log_callback)(int level, const char * text, void * user_data);

/* The engine's version, "0.4.1". */
SORNAK_API const char * sornak_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SORNAK_H */
