// The architecture descriptor: one static, immutable record per architecture through which the
// core reaches it (load, session set-up, runs, extension checks), and the tables of the roles
// other than speech recognition.
#pragma once

#include <cstdint>
#include <vector>

#include "sornak.h"

struct sornak_diarize_session;
struct sornak_langid_session;
struct sornak_vad_session;

namespace sornak {
struct LoadContext;
struct LabelTable;
struct DiarizeOutput;
}  // namespace sornak

// What a model serves (the model's roles bit set).
enum sornak_role : uint32_t {
    SORNAK_ROLE_ASR = 1,
    SORNAK_ROLE_DIARIZE = 2,
    SORNAK_ROLE_LANGID = 4,
    SORNAK_ROLE_VAD = 8,
};

// Filled by the stream hooks when given; they never read or write struct_size.
struct sornak_stream_update {
    uint64_t struct_size;
    uint8_t text_changed;  // feed: the decoded token list grew; finish: the session has a result
    int32_t revision;      // the session's stream revision after the call
    int64_t received_ms;   // audio received so far
    int64_t covered_ms;    // audio the transcript covers
    int64_t latency_ms;    // (received us - covered us) / 1000
};

struct sornak_diarize_ops {
    int (*max_speakers)(const sornak_model * model);
    sornak_diarize_session * (*session_new)();
    sornak_status (*check_params)(const sornak_diarize_params * params);
    sornak_status (*run)(sornak_diarize_session * session, const float * pcm, int n_samples,
                         const sornak_diarize_params * params, sornak::DiarizeOutput * out);
};

struct sornak_langid_ops {
    const sornak::LabelTable * (*labels)(const sornak_model * model);
    sornak_langid_session * (*session_new)();
    // One logit per label of the model's label table.
    sornak_status (*run)(sornak_langid_session * session, const float * pcm, int n_samples,
                         std::vector<float> * logits);
};

struct sornak_vad_ops {
    int (*frame_samples)(const sornak_model * model);
    sornak_vad_session * (*session_new)();
    void (*reset)(sornak_vad_session * session);
    // pcm holds n_frames * frame_samples samples; one speech probability per frame out.
    sornak_status (*process)(sornak_vad_session * session, const float * pcm, int64_t n_frames, float * probs);
};

// Absent entries are null (the default, so a descriptor names only what it has). load is required; init_context and run
// are required for the ASR role, the role tables for their roles. Every hook that gets a model or session first checks
// that the model's descriptor is its own.
struct sornak_arch_ops {
    const char * name = nullptr;  // the general.architecture value
    // Gets a validated private copy of the load parameters (never null). Stores the model in *out
    // only on success; anything left in *out on failure is destroyed by the core.
    sornak_status (*load)(const sornak::LoadContext * ctx, const sornak_model_load_params * params,
                          sornak_model ** out) = nullptr;
    // Gets the caller's session parameters after the generic checks, as they stand (n_ctx only
    // when session_params_hold_n_ctx); SessionCore::take_params takes them into the session. A
    // session left in *out on failure is freed by the core.
    sornak_status (*init_context)(sornak_model * model, const sornak_session_params * params,
                                  sornak_session ** out) = nullptr;
    // Gets at least one finite sample and a validated private copy of the run parameters.
    sornak_status (*run)(sornak_session * session, const float * pcm, int n_samples,
                         const sornak_run_params * params) = nullptr;
    // Appends one batch result per utterance to the session.
    sornak_status (*run_batch)(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) = nullptr;
    sornak_status (*stream_validate)(sornak_session * session, const sornak_run_params * params,
                                     const sornak_stream_params * stream) = nullptr;
    sornak_status (*stream_begin)(sornak_session * session, const sornak_run_params * params,
                                  const sornak_stream_params * stream) = nullptr;
    sornak_status (*stream_feed)(sornak_session * session, const float * pcm, int n_samples,
                                 sornak_stream_update * update) = nullptr;
    sornak_status (*stream_finish)(sornak_session * session, sornak_stream_update * update) = nullptr;
    void (*stream_reset)(sornak_session * session) = nullptr;
    // Whether the architecture takes an extension record with this tag for this use
    // (sornak_ext_kind); the only authority on tags. Absent: nothing is taken.
    bool (*ext_supported)(const sornak_model * model, int kind, uint32_t tag) = nullptr;
    // Called with the run's private copy after the generic checks, before the result is cleared.
    sornak_status (*validate_run)(sornak_session * session, const sornak_run_params * params) = nullptr;
    const sornak_diarize_ops * diarize_ops = nullptr;
    const sornak_langid_ops * langid_ops = nullptr;
    const sornak_vad_ops * vad_ops = nullptr;
};
