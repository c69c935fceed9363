// The passes a whisper recognition run is made of, each on the session's run context and
// scheduler: the encoder of one window (into the session's encoder output), the decoder cache of
// the window, the cross keys and values, the prompt pass and a single-token step. Statuses:
// OUT_OF_MEMORY for a context, buffer or allocation, BACKEND_ERROR for a scheduler or a
// computation, GGUF_LOAD_ERROR for a graph that cannot be built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/whisper/graphs.h"
#include "arch/whisper/model.h"
#include "arch/whisper/session.h"
#include "sornak.h"

namespace sornak::whisper {

// The session's scheduler over its own instances of the model's back ends, made on first use.
sornak_status ensure_scheduler(WhisperSession & s, const WhisperModel & m);

// Resets the scheduler and allocates the graph on it; false on failure (the caller reports it).
// `site` and `extent` name the allocation in the compute-buffer report.
bool alloc_graph(WhisperSession & s, ggml_cgraph * graph, int site, int64_t extent);

// Computes an allocated graph; BACKEND_ERROR on failure, logged with `what` when it is given.
sornak_status compute_graph(WhisperSession & s, ggml_cgraph * graph, const char * what);

// A run context of at least `bytes`: the session's one reset for reuse when it is big enough,
// else a new one of exactly that size. False when it cannot be made.
bool ensure_compute_ctx(WhisperSession & s, size_t bytes);

// Band-major features (n_mels rows of n_frames) turned frame after frame, as the encoder takes
// its windows.
void frame_major(const std::vector<float> & bands, int n_mels, int n_frames, std::vector<float> * out);

// Encodes one window of n_frames mel frames (n_mels values each, frame after frame) into the
// session's encoder output; the encoder length goes to *n_audio_ctx (and the session). With
// `dump` the encoder taps are dumped.
sornak_status run_encoder(WhisperSession & s, const WhisperModel & m, const float * mel, int n_mels, int n_frames,
                          bool dump, int * n_audio_ctx);

// The cache element type: what the session asks for, else F32 exactly when the decoder's
// projections are stored in F32.
ggml_type kv_element_type(const WhisperModel & m, int32_t kv_type);

// A single-sequence cache of the model's text context for n_audio_ctx encoder positions: the
// session's when its shape is exactly that, else made anew.
sornak_status prepare_kv_cache(WhisperSession & s, const WhisperModel & m, int n_audio_ctx);

// Every decoder layer's cross keys and values of the session's encoder output into the cache.
sornak_status compute_cross_kv(WhisperSession & s, const WhisperModel & m, int n_audio_ctx);

// The decoder sequence from position 0: its keys and values fill the cache, and the
// log-probabilities of every position (n_vocab per row) go to *logits. With `dump` the decoder's
// taps are dumped.
sornak_status run_prompt(WhisperSession & s, const WhisperModel & m, const std::vector<int32_t> & sequence,
                         int n_audio_ctx, std::vector<float> * logits, bool dump = false);

// The start-of-transcript token alone through the full decoder over the session's encoder output
// (copied to its host copy first); the raw logits of that position go to *logits.
sornak_status run_language_pass(WhisperSession & s, const WhisperModel & m, int32_t sot, int n_audio_ctx,
                                std::vector<float> * logits);

// The language pass's most probable language token among the model's, and its code (left as it is
// when the model lists none at that index); *token is -1 when no candidate lies inside the vocabulary.
sornak_status detect_language(WhisperSession & s, const WhisperModel & m, int32_t sot, int n_audio_ctx, int32_t * token,
                              std::string * code);

// One token at cache position p, through a graph of its own; its raw logits go to *logits and,
// with a dump name, into a dump of that name and reference name.
sornak_status run_step(WhisperSession & s, const WhisperModel & m, int32_t token, int p, int n_audio_ctx,
                       std::vector<float> * logits, const char * dump_name = nullptr,
                       const char * dump_reference = nullptr);

// One step graph serving every step of an attempt: only the token, its position, its cache row
// and one mask entry change from step to step.
struct PersistentStep {
    StepGraph graph;
    std::vector<ggml_fp16_t> mask;  // one entry per self position of the window
    int window = 0;                 // self positions the graph attends
};

// The step graph of an attempt whose sequence has `length` tokens, over the smallest power of two
// from 256 that covers it and 256 more (capped at the text context).
sornak_status open_step_graph(WhisperSession & s, const WhisperModel & m, int length, int n_audio_ctx,
                              PersistentStep * out);

// One token at cache position p (below the step's window) through the attempt's step graph.
sornak_status run_persistent_step(WhisperSession & s, PersistentStep & step, int32_t token, int p,
                                  std::vector<float> * logits);

}  // namespace sornak::whisper
