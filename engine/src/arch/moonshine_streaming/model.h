// The moonshine-streaming model (sliding-window encoder, position adapter and gated decoder on
// the chosen back ends, and its tokenizer) and its session.
#pragma once

#include <ggml.h>

#include <deque>
#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "arch/moonshine_streaming/kv_cache.h"
#include "arch/moonshine_streaming/weights.h"
#include "backend/device_select.h"
#include "model/arch_ops.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::moonshine_streaming {

class MoonshineStreamingModel : public ModelWithWeights {
  public:
    MoonshineStreamingModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;  // handles into weight_ctx
};

// What an open stream keeps between feeds.
struct StreamState {
    bool open = false;                                 // between begin and finish
    std::vector<float> pcm;                            // samples not yet trimmed
    int64_t pcm_start = 0;                             // absolute index of pcm[0]
    std::vector<std::vector<float>> k_lists, v_lists;  // per decoder layer: committed frames' cross rows
    int encoded = 0;                                   // frames committed to the lists
    int decoded = 0;                                   // frames the last decode covered
    bool limited = false;                              // the frames reached max_position
    std::deque<std::vector<int32_t>> history;          // the last decodes' tokens
    int left = 0, right = 0;                           // encoder context in frames
    int spf = 0;                                       // samples per encoder frame
    int interval_frames = 1;                           // frames between re-decodes
};

class MoonshineStreamingSession : public sornak_session {
  public:
    MoonshineStreamingSession() = default;
    ~MoonshineStreamingSession() override;

    KvCaches kv;  // made on first use, kept while its shape fits
    StreamState stream_state;
    bool flash_encoder = true;
    bool flash_decoder = true;
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

// A batched cache of n_seq sequences, n_ctx positions and `frames` cross rows: the session's own
// when exactly that shape and type (cleared), else a new one. False when it cannot be made.
bool kv_cache_ensure_batched(MoonshineStreamingSession & session, const MoonshineStreamingModel & model, int32_t n_ctx,
                             int32_t frames, int32_t n_seq, ggml_type type);

// The samples zero-padded at the end to whole frames of frame_len.
std::vector<float> padded_samples(const HParams & hp, const float * pcm, int n_samples);

// Stream hooks.
sornak_status stream_validate(sornak_session * session, const sornak_run_params * params,
                              const sornak_stream_params * stream);
sornak_status stream_begin(sornak_session * session, const sornak_run_params * params,
                           const sornak_stream_params * stream);
sornak_status stream_feed(sornak_session * session, const float * pcm, int n_samples, sornak_stream_update * update);
sornak_status stream_finish(sornak_session * session, sornak_stream_update * update);
void stream_reset(sornak_session * session);
bool ext_supported(const sornak_model * model, int kind, uint32_t tag);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(MoonshineStreamingModel & model);

// Single-sequence caches of max_position positions and `frames` cross rows for a decode: the
// session's own when exactly that shape, rewound, else new ones. OK, or OUT_OF_MEMORY (logged).
sornak_status kv_cache_prepare(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                               int32_t frames);

}  // namespace sornak::moonshine_streaming
