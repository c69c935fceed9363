/* Sornak: the speech-recognition engine's public C API.
 *
 * Records crossing this API are caller-owned and versioned by their leading `struct_size`: fill a
 * record with its `_init` call, then change the fields you need. The engine reads or writes at
 * most min(struct_size, its own size) bytes and refuses a record shorter than its minimum with
 * SORNAK_STATUS_BAD_STRUCT_SIZE. Records use natural alignment on a 64-bit little-endian target. */
#ifndef SORNAK_H
#define SORNAK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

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
    SORNAK_STATUS_PNC_UNSUPPORTED = 15, /* reserved; never returned */
    SORNAK_STATUS_ITN_UNSUPPORTED = 16, /* reserved; never returned */
    SORNAK_STATUS_INPUT_TOO_LONG = 17,
    SORNAK_STATUS_OUTPUT_TRUNCATED = 18,  /* the session's result holds the transcript so far */
    SORNAK_STATUS_OUTPUT_REPETITION = 19, /* the session's result holds the transcript so far */
    SORNAK_STATUS_ROLE_NOT_SERVED = 20,
    SORNAK_STATUS_INPUT_TOO_SHORT = 21,
    SORNAK_STATUS_FORCE_32BIT = 0x7fffffff
} sornak_status;

/* Receives every engine log line: level 1 info, 2 warning, 3 error, 4 debug. */
typedef void (*sornak_log_callback)(int level, const char * text, void * user_data);

/* Opaque handles. A session refers to one model, which must outlive it. */
typedef struct sornak_model sornak_model;
typedef struct sornak_session sornak_session;

/* ggml's device handle (ggml_backend_dev_t). */
struct ggml_backend_device;

/* ---- Enumerations (stored in fixed-width fields of the records) ---- */

typedef enum sornak_backend_request {
    SORNAK_BACKEND_AUTO = 0,      /* best GPU, then CPU */
    SORNAK_BACKEND_CPU = 1,       /* CPU only */
    SORNAK_BACKEND_METAL = 2,     /* a Metal GPU (never available on Linux) */
    SORNAK_BACKEND_VULKAN = 3,    /* a Vulkan GPU */
    SORNAK_BACKEND_CPU_ACCEL = 4, /* CPU plus every accelerator device */
    SORNAK_BACKEND_CUDA = 5,
    SORNAK_BACKEND_ROCM = 6
} sornak_backend_request;

typedef enum sornak_kv_type {
    SORNAK_KV_DEFAULT = 0, /* the architecture's default */
    SORNAK_KV_F32 = 1,
    SORNAK_KV_F16 = 2
} sornak_kv_type;

typedef enum sornak_task {
    SORNAK_TASK_TRANSCRIBE = 0,
    SORNAK_TASK_TRANSLATE = 1,
    SORNAK_TASK_INSTRUCT = 2
} sornak_task;

typedef enum sornak_timestamps {
    SORNAK_TIMESTAMPS_NONE = 0,
    SORNAK_TIMESTAMPS_AUTO = 1,
    SORNAK_TIMESTAMPS_SEGMENT = 2,
    SORNAK_TIMESTAMPS_WORD = 3,
    SORNAK_TIMESTAMPS_TOKEN = 4
} sornak_timestamps;

/* pnc, itn and diarize controls. */
typedef enum sornak_toggle {
    SORNAK_TOGGLE_DEFAULT = 0, /* the model's default behaviour */
    SORNAK_TOGGLE_OFF = 1,
    SORNAK_TOGGLE_ON = 2
} sornak_toggle;

/* ---- Records ---- */

/* Model loading. Size 32, minimum 24. */
typedef struct sornak_model_load_params {
    uint64_t struct_size;
    uint32_t backend_request;            /* sornak_backend_request; 7 and above are refused */
    struct ggml_backend_device * device; /* explicit primary device; null = chosen by the request */
    bool disable_mmap;                   /* copy weights instead of mapping the file */
} sornak_model_load_params;

/* Session set-up. Size 24, minimum 16 (n_ctx is read only when struct_size >= 20). */
typedef struct sornak_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* 0 = the engine's default */
    int32_t kv_type;   /* sornak_kv_type */
    int32_t n_ctx;     /* decoder context override; 0 = the model's default */
} sornak_session_params;

/* One run. Size 104, minimum 68 (vocabulary, prompt and prefix take their defaults when the
 * caller's record ends before them). */
typedef struct sornak_run_params {
    uint64_t struct_size;
    int32_t task;                    /* sornak_task */
    int32_t timestamps;              /* sornak_timestamps; default SORNAK_TIMESTAMPS_AUTO */
    int32_t pnc;                     /* sornak_toggle */
    int32_t itn;                     /* sornak_toggle */
    int32_t diarize;                 /* sornak_toggle */
    const char * language;           /* source language code; null = the model decides */
    const char * target_language;    /* translation target language code */
    bool keep_special_tokens;        /* token output keeps control and language-tag tokens */
    const void * ext;                /* optional run extension record (SORNAK_EXT_KIND_RUN) */
    int32_t arch_int_option;         /* architecture-specific option; -1 = its default */
    const char * const * vocabulary; /* terms to bias recognition towards */
    int32_t n_vocabulary;
    const char * prompt;            /* context prompt, or the instruction of an instruct task */
    const char * transcript_prefix; /* text the transcript must begin with */
} sornak_run_params;

/* What a model can do. Size 56, minimum 31 (a 31-byte record receives up to `streaming`). */
typedef struct sornak_capabilities {
    uint64_t struct_size;
    int32_t sample_rate; /* Hz */
    int32_t n_languages;
    const char * const * languages; /* null when none are declared */
    int32_t timestamps;             /* finest sornak_timestamps the model produces */
    bool lang_detect;
    bool translate;
    bool streaming;
    bool realtime;
    int64_t max_audio_ms; /* 0 = no known limit */
    int32_t n_target_languages;
    const char * const * target_languages; /* null when none are declared */
} sornak_capabilities;

/* Result records. Times are milliseconds from the start of the run's audio; indexes are 0-based
 * positions in the session's word, token and segment lists. */

/* Size 56, minimum 48. */
typedef struct sornak_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char * text;
    int32_t speaker; /* 1-based; 0 when not attributed */
} sornak_segment;

/* Size 48, minimum 48. */
typedef struct sornak_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    int32_t reserved; /* always 0 */
    const char * text;
} sornak_word;

/* Size 48, minimum 48. */
typedef struct sornak_token {
    uint64_t struct_size;
    int32_t id;
    float confidence;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word;
    const char * text;
} sornak_token;

/* Size 32, minimum 32. */
typedef struct sornak_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker; /* 1-based */
    float score;     /* NaN when there is none */
} sornak_speaker_segment;

/* Size 24, minimum 24. Milliseconds. */
typedef struct sornak_timings {
    uint64_t struct_size;
    float load_ms;     /* the model's load */
    float frontend_ms; /* the session's last run */
    float encode_ms;
    float decode_ms;
} sornak_timings;

/* Parameters handed to an architecture's streaming and diarization hooks; only `ext` is read. */
typedef struct sornak_stream_params {
    uint64_t struct_size;
    const void * ext; /* optional stream extension record (SORNAK_EXT_KIND_STREAM) */
} sornak_stream_params;

typedef struct sornak_diarize_params {
    uint64_t struct_size;
    const void * ext; /* optional diarization extension record (SORNAK_EXT_KIND_DIARIZE) */
} sornak_diarize_params;

/* ---- Extension records ----
 * An architecture-specific record reached through a parameter record's `ext` pointer. It begins
 * with this header; its tag names the record, one per architecture and use. */
typedef struct sornak_ext_header {
    uint64_t struct_size;
    uint32_t tag; /* four ASCII characters in memory order */
} sornak_ext_header;

typedef enum sornak_ext_kind {
    SORNAK_EXT_KIND_RUN = 0,    /* sornak_run_params.ext */
    SORNAK_EXT_KIND_STREAM = 1, /* sornak_stream_params.ext */
    SORNAK_EXT_KIND_DIARIZE = 2 /* sornak_diarize_params.ext */
} sornak_ext_kind;

/* The tag whose bytes in memory are a, b, c, d (little-endian). */
#define SORNAK_EXT_TAG(a, b, c, d)                                                             \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))
#define SORNAK_EXT_TAG_WHRN SORNAK_EXT_TAG('W', 'H', 'R', 'N') /* whisper run options */
#define SORNAK_EXT_TAG_PKST SORNAK_EXT_TAG('P', 'K', 'S', 'T') /* parakeet cache-aware streaming */
#define SORNAK_EXT_TAG_PKBS SORNAK_EXT_TAG('P', 'K', 'B', 'S') /* parakeet buffered streaming */
#define SORNAK_EXT_TAG_VRST SORNAK_EXT_TAG('V', 'R', 'S', 'T') /* voxtral_realtime streaming */
#define SORNAK_EXT_TAG_MSST SORNAK_EXT_TAG('M', 'S', 'S', 'T') /* moonshine_streaming streaming */
#define SORNAK_EXT_TAG_SFDR SORNAK_EXT_TAG('S', 'F', 'D', 'R') /* sortformer diarization */

/* Parakeet cache-aware streaming options ("PKST"). Size 24, minimum 24. */
typedef struct sornak_parakeet_stream_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved0;
    int32_t att_context_right; /* -1: the model's default; >= 0: an entry of the model's training menu */
    uint32_t reserved1;
} sornak_parakeet_stream_ext;

/* Sortformer diarization options ("SFDR", use SORNAK_EXT_KIND_DIARIZE). Size 24, minimum 24. */
typedef struct sornak_sortformer_diarize_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved0;
    int32_t latency_preset; /* 0 the model's settings; 1 very high, 2 high, 3 low latency */
    uint32_t reserved1;
} sornak_sortformer_diarize_ext;

/* Parakeet buffered streaming window ("PKBS"), in ms; -1 picks the model's default. Each other
 * value is 0 or a positive multiple of the encoder frame. Size 32, minimum 32. */
typedef struct sornak_parakeet_buffered_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved0;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    uint32_t reserved1;
} sornak_parakeet_buffered_ext;

/* Whisper run options (tag SORNAK_EXT_TAG_WHRN, use SORNAK_EXT_KIND_RUN). Size 80, minimum 80.
 * The strings and the token array stay the caller's and are read only during the run. */
typedef enum sornak_whisper_prompt_condition {
    SORNAK_WHISPER_PROMPT_FIRST_SEGMENT = 0, /* the prompt leads the first window only */
    SORNAK_WHISPER_PROMPT_ALL_SEGMENTS = 1   /* every window; needs condition_on_prev_tokens */
} sornak_whisper_prompt_condition;

typedef struct sornak_whisper_run_ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
    const char * initial_prompt;   /* null, empty or blank: none */
    const int32_t * prompt_tokens; /* used instead of initial_prompt when non-null with a count */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition; /* sornak_whisper_prompt_condition */
    bool condition_on_prev_tokens;
    int32_t max_prompt_tokens;   /* below 1: half the decoder context minus one */
    float temperature;           /* first temperature of the fallback ladder */
    float temperature_increment; /* 0 or less: the first temperature only */
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;               /* 0: a fresh seed per run */
    float max_initial_timestamp; /* seconds; negative, infinite or NaN: no limit */
} sornak_whisper_run_ext;

/* What a whisper run did with one 30-second window. Size 48. */
typedef struct sornak_whisper_chunk_trace {
    uint64_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    float temperature; /* of the kept attempt */
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    bool silence;        /* judged silent: its tokens were dropped */
    int32_t n_fallbacks; /* index of the kept temperature in the ladder */
} sornak_whisper_chunk_trace;

/* ---- Functions ---- */

/* The engine's version, a dotted text (its build's project version). Static. */
SORNAK_API const char * sornak_version(void);

/* The fixed text of a status; "unknown status" outside 0..21. Never null; static. */
SORNAK_API const char * sornak_status_string(int status);

/* Initialisers: zero the record, set struct_size to the record's size and the non-zero
 * defaults. Null does nothing. */
SORNAK_API void sornak_model_load_params_init(sornak_model_load_params * params);
SORNAK_API void sornak_session_params_init(sornak_session_params * params);
SORNAK_API void sornak_run_params_init(sornak_run_params * params);
SORNAK_API void sornak_capabilities_init(sornak_capabilities * caps);
SORNAK_API void sornak_segment_init(sornak_segment * segment);
SORNAK_API void sornak_word_init(sornak_word * word);
SORNAK_API void sornak_token_init(sornak_token * token);
SORNAK_API void sornak_speaker_segment_init(sornak_speaker_segment * segment);
SORNAK_API void sornak_timings_init(sornak_timings * timings);

/* Zero the record, then struct_size 80, tag "WHRN" and the defaults: max_prompt_tokens 223,
 * temperature_increment 0.2, compression_ratio_threshold 2.4, logprob_threshold -1,
 * no_speech_threshold 0.6, max_initial_timestamp 1. Null does nothing. */
SORNAK_API void sornak_whisper_run_ext_init(sornak_whisper_run_ext * ext);
/* Zero the record and set struct_size 48. Null does nothing. */
SORNAK_API void sornak_whisper_chunk_trace_init(sornak_whisper_chunk_trace * trace);

/* ---- Engine messages ---- */

/* Sends every engine log line to `callback` (with `user_data`) from now on, for the whole process;
 * null restores the default, standard error. sornak_log_silent as the callback mutes the engine.
 * Lines may arrive on any thread, also while this call runs. */
SORNAK_API sornak_status sornak_set_log_callback(sornak_log_callback callback, void * user_data);

/* A log callback that drops every line. */
SORNAK_API void sornak_log_silent(int level, const char * text, void * user_data);

/* ---- Models ---- */

/* Loads a model file (GGUF, or a legacy ggml whisper or silero VAD file) with the given load
 * parameters (null = the defaults). *out is set to null first and receives the model only on
 * success. */
SORNAK_API sornak_status sornak_model_load_file(const char * path, const sornak_model_load_params * params,
                                                sornak_model ** out);

/* Frees a model; null is ignored. Free every session of the model first. */
SORNAK_API void sornak_model_free(sornak_model * model);

/* The name of the model's primary compute back end; "" for null. Never null; valid while the
 * model lives. */
SORNAK_API const char * sornak_model_backend(const sornak_model * model);

/* Whether the model's architecture takes an extension record with this tag for this use
 * (sornak_ext_kind). False for a null model. */
SORNAK_API bool sornak_model_accepts_ext_kind(const sornak_model * model, int kind, uint32_t tag);

/* ---- Sessions and runs ---- */

/* Creates a session on a model that serves speech recognition, with the given session
 * parameters (null = the defaults). *out is set to null first and receives the session only on
 * success. */
SORNAK_API sornak_status sornak_session_init(sornak_model * model, const sornak_session_params * params,
                                             sornak_session ** out);

/* Frees a session; null is ignored. The model is not touched. */
SORNAK_API void sornak_session_free(sornak_session * session);

/* Transcribes one utterance: mono samples at the model's sample rate, all finite, with the given
 * run parameters (null = the defaults). A refused run leaves the previous result readable;
 * SORNAK_STATUS_OUTPUT_TRUNCATED and SORNAK_STATUS_OUTPUT_REPETITION come with the result so
 * far. */
SORNAK_API sornak_status sornak_run(sornak_session * session, const float * samples, int n_samples,
                                    const sornak_run_params * params);

/* What the model can do. The language lists stay valid while the model lives. */
SORNAK_API sornak_status sornak_model_get_capabilities(const sornak_model * model, sornak_capabilities * out);

/* The model's load time and the session's last run times. */
SORNAK_API sornak_status sornak_get_timings(const sornak_session * session, sornak_timings * out);

/* ---- Results of the last run ----
 * Texts are never null ("" for a null session or no result). Texts and records point into the
 * session and stay valid until its next sornak_run or sornak_session_free. A record getter with
 * an index out of range (or no result) succeeds with a zeroed record. */
SORNAK_API const char * sornak_full_text(const sornak_session * session);
SORNAK_API const char * sornak_raw_text(const sornak_session * session); /* before text normalisation */
SORNAK_API const char * sornak_detected_language(const sornak_session * session);
SORNAK_API int sornak_returned_timestamp_kind(const sornak_session * session); /* sornak_timestamps */
SORNAK_API int sornak_n_segments(const sornak_session * session);
SORNAK_API int sornak_n_words(const sornak_session * session);
SORNAK_API int sornak_n_tokens(const sornak_session * session);
SORNAK_API int sornak_n_speaker_segments(const sornak_session * session);
SORNAK_API sornak_status sornak_get_segment(const sornak_session * session, int index, sornak_segment * out);
SORNAK_API sornak_status sornak_get_word(const sornak_session * session, int index, sornak_word * out);
SORNAK_API sornak_status sornak_get_token(const sornak_session * session, int index, sornak_token * out);
SORNAK_API sornak_status sornak_get_speaker_segment(const sornak_session * session, int index,
                                                    sornak_speaker_segment * out);

/* Checks an extension record's header: null -> OK (no extension); struct_size < 16 ->
 * BAD_STRUCT_SIZE; tag != expected_tag -> INVALID_ARGUMENT; struct_size < min_size ->
 * BAD_STRUCT_SIZE; otherwise OK. */
SORNAK_API sornak_status sornak_ext_check(const sornak_ext_header * ext, uint32_t expected_tag, uint64_t min_size);

#ifdef __cplusplus
}
#endif

#endif /* SORNAK_H */
