// voxtral_realtime streaming: the "VRST" extension record and the stream hooks, whose passes
// encode only the newly complete audio tokens (carried convolution caches, a sliding encoder
// key/value cache) and advance the decoder one position per new audio embedding over a ring of
// cache rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "arch/voxtral_realtime/model.h"
#include "model/arch_ops.h"
#include "sornak.h"

struct sornak_voxtral_realtime_stream_ext {
    sornak_ext_header header;  // tag "VRST", struct_size at least 24
    int32_t delay_tokens;      // -1: the model's default; else 30 or 1 … 15
    int32_t interval_ms;       // -1: 1000; 0 or more: that interval (0: a pass on every feed)
};

namespace sornak::voxtral_realtime {

bool ext_supported(const sornak_model * model, int kind, uint32_t tag);
sornak_status stream_validate(sornak_session * session, const sornak_run_params * params,
                              const sornak_stream_params * stream);
sornak_status stream_begin(sornak_session * session, const sornak_run_params * params,
                           const sornak_stream_params * stream);
sornak_status stream_feed(sornak_session * session, const float * pcm, int n, sornak_stream_update * update);
sornak_status stream_finish(sornak_session * session, sornak_stream_update * update);
void stream_reset(sornak_session * session);

// One pass over what arrived since the previous one; the final pass pads the end with silence.
sornak_status stream_process(Session & s, const Model & m, bool final, bool * changed);

// Allocates the graph on the session's scheduler, uploads its inputs, computes it.
sornak_status compute_stream_graph(Session & s, const Model & m, ggml_cgraph * graph,
                                   const std::function<void()> & set_inputs, int64_t * compute_us);

// Copies the encoder cache's rows write_slot − keep … write_slot − 1 of every layer to rows 0 … keep − 1.
void slide_encoder_kv(Session & s, const Model & m, int32_t keep, int32_t write_slot);

void set_stream_result(Session & s, const std::string & text, int64_t end_ms);

// Rows of the stream's encoder cache: room for the window kept behind a whole chunk.
int32_t encoder_cache_rows(const Hparams & hp);

constexpr int32_t kEncoderCacheRows = 1536;
constexpr int32_t kEncoderChunkFrames = 512;

}  // namespace sornak::voxtral_realtime
