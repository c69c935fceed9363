// One utterance's features through an allocated conformer encoder graph: the inputs uploaded,
// the graph computed and timed, the output read back. Building and allocating the graph, and
// the messages of a failure, stay with the architecture.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "sornak.h"

namespace sornak {

struct EncoderPassGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * mel_in = nullptr;      // "mel.in"
    ggml_tensor * pos_emb_in = nullptr;  // "pos_emb.in" (d, 2T − 1), when the graph has one
};

// The relative position table of T encoder frames, as the "pos_emb.in" tensor holds it.
using PosTableFill = std::function<const std::vector<float> &(int t)>;

// Refuses with 17 an input whose n_frames mel frames subsample (by `factor`) beyond the
// `max_frames` the position table covers (none when that is not positive), logged as
// "<subject> too long — …" with the audio limit.
sornak_status check_encoder_length(int n_frames, int factor, int max_frames, uint64_t max_audio_ms,
                                   const char * subject);

// Uploads the features (dumped as "enc.mel.in" when `dump_mel`) and the position table
// ("enc.pos_emb"), then computes the graph on n_threads; *encode_us gets the compute time.
ggml_status compute_encoder(ggml_backend_sched_t sched, int n_threads, const EncoderPassGraph & g, const float * mel,
                            bool dump_mel, const PosTableFill & pos_table, int64_t * encode_us);

// The encoder output (width × T floats) into `host`; a degenerate shape is refused with 4,
// logged with `who`.
sornak_status encoder_output_to_host(const ggml_tensor * output, const char * who, std::vector<float> & host,
                                     int * width, int * t_enc);

}  // namespace sornak
