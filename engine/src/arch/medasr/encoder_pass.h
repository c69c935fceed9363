// The steps the single and the batched run share: features in frame-major rows, the per-run
// graph on the session's scheduler, its inputs, the long-audio warning and the dumps.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/medasr/encoder_graph.h"
#include "arch/medasr/model.h"
#include "sornak.h"

namespace sornak::medasr {

// The front end's band-major output (n_mels rows of at least `frames` values) as frame-major
// rows of n_mels values in `out`.
void to_frame_major(const std::vector<float> & bands, int n_mels, int frames, std::vector<float> * out);

// Warns, and goes on, when t_enc exceeds the frames the rotary encoding was trained on;
// `utterance` is the batch index, or −1 for a single run.
void warn_beyond_rope_range(const MedAsrHparams & hp, int32_t t_enc, int utterance);

// A fresh per-run context, the encoder graph over T mel frames of B utterances, the session's
// scheduler and the graph allocated on it (`site` tags the report). 7, 4 or 8 (logged) on
// failure.
sornak_status prepare_encoder_pass(MedAsrSession & s, const MedAsrModel & m, int32_t t, int32_t batch,
                                   bool lengths_differ, int site, EncoderGraph * g);

// Uploads the session's features, the positions 0 … T_enc − 1 and every layer's folded batch
// norm.
void upload_encoder_inputs(const MedAsrSession & s, const MedAsrModel & m, const EncoderGraph & g);

// The encoder's taps while dumping is on (a single run's).
void dump_encoder_taps(const EncoderGraph & g);

}  // namespace sornak::medasr
