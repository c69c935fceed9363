// The bases of every session: SessionCore (threads, timings, abort state, the per-run graph) and
// the recognition session with its result; the diarization, language-identification and
// voice-activity sessions derive from SessionCore through their own bases. A session is used by
// one thread at a time.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/session_backends.h"
#include "sornak.h"

namespace sornak {

// Whether the caller's session parameters hold n_ctx: records older than the field end before it.
bool session_params_hold_n_ctx(const sornak_session_params & params);

class SessionCore {
  public:
    SessionCore() = default;
    // Frees the per-run scheduler and context (teardown failures contained).
    virtual ~SessionCore();
    SessionCore(const SessionCore &) = delete;
    SessionCore & operator=(const SessionCore &) = delete;

    // Called by the core after every dispatched run; architectures drop per-run state here.
    virtual void end_run() {}

    // The caller's thread count, cache element type and decoder context (0 when the record does
    // not hold it); null parameters leave the defaults.
    void take_params(const sornak_session_params * params);

    // Frees the per-run scheduler and context, calls end_run, then returns the freed memory to the
    // system unless the run's scratch is kept for the next (release_free_heap_after_run).
    void finish_run();

    // The run's scheduler over the session's own instances of `model_backends` (parallel copies
    // off, operation offload on) for graphs of up to `nodes` nodes, made when the run has none.
    // BACKEND_ERROR when a device does not start or the scheduler cannot be made (logged with
    // `name`).
    sornak_status ensure_run_scheduler(const std::vector<ggml_backend_t> & model_backends, size_t nodes,
                                       const char * name);
    // Room for the largest graph the encoder-decoder families build.
    static constexpr size_t kRunSchedulerNodes = 16384;

    // Asks the abort callback, if any; a non-zero answer sets the aborted flag. Architectures
    // call it between blocks of work and return SORNAK_STATUS_ABORTED when it says true.
    bool abort_requested();

    // The run's thread count: n_threads when set, else the engine's default, decided at the first
    // call of a run (decide_run_threads, which also sets how the compute threads wait) and kept
    // until finish_run, so that every graph of a run has the same budget.
    int run_threads() const;

    // Replaces the per-run graph context by a new one of `bytes` without data allocation; false
    // when it cannot be made.
    bool reset_run_context(size_t bytes);

    sornak_model * model = nullptr;  // the model the session was created for; not owned
    int32_t n_threads = 0;           // 0 = the engine's default
    int64_t frontend_us = 0;         // the last run's front end, encoder and decoder times
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    int (*abort_callback)(void * user_data) = nullptr;
    void * abort_user_data = nullptr;
    uint8_t aborted = 0;
    ggml_backend_sched_t run_sched = nullptr;  // the current run's scheduler, or null
    ggml_context * run_ctx = nullptr;          // the current run's graph context, or null
    SessionBackends compute_backends;          // the run scheduler's back ends; kept across runs
    int32_t n_ctx = 0;                         // decoder context override; 0 = the model's
    int32_t kv_type = 0;                       // sornak_kv_type
    mutable int32_t decided_threads = 0;       // the current run's count; 0 = not decided yet
};

struct TokenEntry {
    int32_t id = 0;
    std::string text;  // the piece
    float confidence = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = 0;
};

struct WordEntry {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct SegmentEntry {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;  // 1-based; 0 = not attributed
};

struct SpeakerSegmentEntry {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;  // 1-based
    float score = 0.0f;   // NaN = none
};

// One utterance's result inside a batch. A default one is empty with status 0.
struct UtteranceResult {
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speaker_segments;
    std::string text;
    std::string raw_text;
    std::string language;
    int32_t timestamp_kind = 0;  // sornak_timestamps the run produced
    uint8_t has_result = 0;
    int32_t status = 0;  // sornak_status of the utterance
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// What the stream hooks report about an open stream.
struct StreamStatus {
    int32_t revision = 0;
    int32_t n_segments_reported = 0;  // counts already reported to the caller
    int32_t n_words_reported = 0;
    int32_t n_tokens_reported = 0;
    int64_t received_us = 0;      // audio received
    int64_t covered_us = 0;       // audio the transcript covers
    int32_t agreement_depth = 0;  // hypothesis agreement depth; 0 = the architecture's default
};

// Appends the active runs of a frame-major activity matrix (probs[f * n_speakers + s], active
// when > 0.5) as speaker segments: speaker 1's in time order, then speaker 2's, and so on.
void activity_to_speaker_segments(const float * probs, int n_frames, int n_speakers,
                                  std::vector<SpeakerSegmentEntry> * out, double frame_ms);

}  // namespace sornak

// The recognition session. The getters read the result until the next dispatched run.
struct sornak_session : sornak::SessionCore {
    std::vector<sornak::TokenEntry> tokens;
    std::vector<sornak::WordEntry> words;
    std::vector<sornak::SegmentEntry> segments;
    std::vector<sornak::SpeakerSegmentEntry> speaker_segments;
    std::string text;                                    // the final transcript
    std::string raw_text;                                // before the architecture's text normalisation
    std::vector<sornak::UtteranceResult> batch_results;  // written by run_batch hooks
    std::string language;                                // detected or used language code
    int32_t timestamp_kind = 0;                          // sornak_timestamps the run produced
    uint8_t has_result = 0;   // set once a run filled the result (also for statuses 18 and 19)
    uint8_t truncated = 0;    // a decoder stopped at its cap: the run returns 18
    uint8_t repetition = 0;   // the repetition guard stopped a decoder: the run returns 19
    int32_t stream_open = 0;  // 1 while a stream is open; sornak_run refuses the session
    sornak::StreamStatus stream;

    // Empties the four lists and three texts, clears the timestamp kind, the has-result flag
    // and the stream status. Batch results, the flags and the SessionCore fields stay.
    void clear_result();

    // clear_result, then clears the truncated and repetition flags and the last run's times.
    void clear_result_and_times();
};

struct sornak_diarize_session : sornak::SessionCore {};
struct sornak_langid_session : sornak::SessionCore {};
struct sornak_vad_session : sornak::SessionCore {};
