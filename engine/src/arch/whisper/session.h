// The whisper recognition session: the encoder output and the decoder cache kept on the back end
// between windows and runs, the host buffers of the last utterance and the run's timing counters.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/encdec_kv_cache.h"
#include "model/session.h"
#include "sornak.h"

namespace sornak::whisper {

// Self keys and values per decoder layer of n_ctx positions; cross keys and values per layer of
// cross_rows frames (T_enc rounded up to a multiple of 256 for one sequence, T_enc itself for
// several), so that windows of slightly different lengths keep one cache.
using WhisperKvCache = EncDecKvCache;

// The encoder's result, written by the encoder graph into a buffer of its own so that it outlives
// the run's compute context: "enc_out", F32 [n_state, n_ctx].
struct EncoderOutput {
    ggml_tensor * tensor = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_state = 0;
    int32_t n_ctx = 0;
};

struct PerfTimer {
    int64_t us = 0;
    int32_t count = 0;
};

// Where a run's time goes, zeroed at the start of every run.
struct WhisperPerf {
    PerfTimer enc_build, enc_alloc, enc_compute, enc_tget;
    PerfTimer cross_build, cross_alloc, cross_compute;
    PerfTimer prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
    PerfTimer step_build, step_alloc, step_compute, step_tget, step_cpu;
    PerfTimer prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
    PerfTimer step_suppress, step_ts, step_sample, step_logprob;
    int32_t chunks = 0;
};

class WhisperSession : public sornak_session {
  public:
    WhisperSession() = default;
    // Frees the cache and the encoder output (contained).
    ~WhisperSession() override;

    // The core freed the run's context: the next run makes a new one.
    void end_run() override { compute_ctx_size = 0; }

    size_t compute_ctx_size = 0;  // bytes of run_ctx as last made; 0 = none
    EncoderOutput enc_out;
    std::vector<float> enc_host;  // n_state × n_ctx, for language detection
    int32_t n_audio_ctx = 0;      // encoder positions of the last encoder pass
    std::vector<float> mel;       // n_frames × n_mels of the last utterance, frame after frame
    WhisperKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
    WhisperPerf perf;
    std::vector<double> sampler_scratch;
    std::vector<sornak_whisper_chunk_trace> traces;  // one per window of the last run
};

// Descriptor hook: a session for a whisper model. INVALID_ARGUMENT for a model of another
// architecture.
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);

// Cross rows of a single-sequence cache are rounded up to a multiple of this.
inline constexpr int32_t kCrossRowMultiple = 256;

// A single-sequence cache, cleared; false (logged) for an element type other than F32 and F16 or
// when it cannot be made.
bool kv_cache_init(WhisperKvCache * cache, ggml_backend_t backend, int32_t n_text_ctx, int32_t n_audio_ctx,
                   int32_t d_model, int32_t n_layers, ggml_type type);
// n_seq sequences with exactly n_audio_ctx cross rows each ("..._b" tensors); one sequence or
// fewer is kv_cache_init.
bool kv_cache_init_batched(WhisperKvCache * cache, ggml_backend_t backend, int32_t n_text_ctx, int32_t n_audio_ctx,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, ggml_type type);
void kv_cache_free(WhisperKvCache * cache);

// (Re)makes the encoder output for [n_state, n_ctx] on the back end; false (logged) when it cannot
// be made, leaving the record empty.
bool enc_out_init(EncoderOutput * out, ggml_backend_t backend, int32_t n_state, int32_t n_ctx);
void enc_out_free(EncoderOutput * out);

}  // namespace sornak::whisper
