// Parakeet streaming through the descriptor's five stream hooks: cache-aware for
// "chunked_limited" models (chunks encoded against per-layer caches), buffered for
// "chunked_limited_with_rc" models (windows with left and right context re-encoded whole). Both
// carry the RNN-T predictor across pieces and rebuild the session result from every token decoded
// so far.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/model.h"
#include "model/arch_ops.h"
#include "sornak.h"

namespace sornak::parakeet {

// Descriptor hooks.
sornak_status stream_validate(sornak_session * session, const sornak_run_params * params,
                              const sornak_stream_params * stream);
sornak_status stream_begin(sornak_session * session, const sornak_run_params * params,
                           const sornak_stream_params * stream);
sornak_status stream_feed(sornak_session * session, const float * pcm, int n_samples, sornak_stream_update * update);
sornak_status stream_finish(sornak_session * session, sornak_stream_update * update);
void stream_reset(sornak_session * session);

// The cache-aware attention context (encoder frames) from a "PKST" record or the model's default.
sornak_status check_stream_ext(const ParakeetModel & model, const sornak_stream_params * stream, int * left,
                               int * right);
// The buffered window (encoder frames) from a "PKBS" record in ms or the largest menu entries.
sornak_status check_buffered_ext(const ParakeetModel & model, const sornak_stream_params * stream, int * left,
                                 int * chunk, int * right);

// Rebuilds the session result from every token the stream decoded.
void stream_commit(ParakeetSession & session, const ParakeetModel & model);

// The chunked attention mask of a buffered window, T × T: query t of chunk start b = C · ⌊t / C⌋
// sees key k when both are valid, k ≥ b − L and k ≤ min(b + C − 1 + R, T − 1).
void build_chunked_mask(std::vector<float> & out, int t, int left, int chunk, int right, int valid);

// The buffered branches, after the shared start of each hook.
sornak_status buffered_begin(ParakeetSession & session, const ParakeetModel & model,
                             const sornak_stream_params * stream);
sornak_status buffered_feed(ParakeetSession & session, const ParakeetModel & model);
sornak_status buffered_finish(ParakeetSession & session, const ParakeetModel & model);

// One buffered window: `advance` new samples (the chunk, plus the first right context), or on
// the final window everything left with `extra` zero samples of right context.
sornak_status buffered_step(ParakeetSession & session, const ParakeetModel & model, int64_t advance, bool final,
                            int64_t extra);

// Microseconds of `samples` at the model's sample rate.
int64_t samples_to_us(const ParakeetModel & model, int64_t samples);

}  // namespace sornak::parakeet
