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

/* Receives every engine log line: level 1 info, 2 warning, 3 error, 4 debug. */
typedef void (*sornak_log_callback)(int level, const char * text, void * user_data);

/* The engine's version, "0.4.1". */
SORNAK_API const char * sornak_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SORNAK_H */
