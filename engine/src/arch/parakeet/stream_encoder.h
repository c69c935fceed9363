// The cache-aware chunk encoder of a "chunked_limited" parakeet model: each chunk of log-mel
// frames runs through a streaming FastConformer graph whose attention and convolution take their
// left context from per-layer caches, the caches' successors are copied back, and the chunk's
// encoder frames are decoded by the stream RNN-T decoder.
#pragma once

#include <ggml.h>

#include "arch/parakeet/model.h"
#include "arch/parakeet/stream_state.h"
#include "fastconformer/encoder_graph.h"
#include "sornak.h"

namespace sornak::parakeet {

// The session's per-layer caches, allocated once on the model's main back end (not zeroed).
sornak_status init_caches(ParakeetSession & session, const ParakeetModel & model);

// One chunk: `mel` holds n_mels rows of `window_frames` values; the encoder drops `drop_frames`
// pre-encoded frames from the window's start; on success `new_frames` mel frames count as
// consumed. Speaker masks (both or neither, `mask_length` values) drive the speaker kernels.
sornak_status stream_step(ParakeetSession & session, const ParakeetModel & model, const float * mel, int window_frames,
                          int drop_frames, int new_frames, const float * speaker_mask, const float * background_mask,
                          int mask_length);

// The streaming graph over `window_frames` mel frames with the caches of `io`; the builder fills
// the new-cache outputs of `io`. cache_type: 1 F32, 2 F16, else the block's default. Failures are
// logged and leave the graph null.
fastconformer::EncoderGraph build_stream_encoder_graph(ggml_context * ctx,
                                                       const fastconformer::EncoderWeights & weights,
                                                       const fastconformer::EncoderHparams & hp, int window_frames,
                                                       int drop_frames, StreamCacheIo & io, int cache_type,
                                                       const char * backend_name, bool speaker_masks);

// The session's streaming scheduler over its own back ends, with room for at least `nodes` graph
// nodes (a larger one replaces it; the kept graph is then no longer reused).
bool ensure_stream_sched(ParakeetSession & session, const ParakeetModel & model, int nodes);

// The chunked attention mask of a chunk: T query rows × (Tc + T) key columns, cached keys first;
// `cached` of the Tc cache slots hold frames. Chunks are right + 1 frames; left / (right + 1)
// chunks to the left are visible. A negative right context closes every entry.
void stream_chunk_mask(std::vector<float> & mask, int t, int t_cache, int cached, int left, int right);

}  // namespace sornak::parakeet
