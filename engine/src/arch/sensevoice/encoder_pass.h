// One encoder pass of the sensevoice runs: the per-run context, the graph, the scheduler, the
// inputs (features, the prefix rows the run parameters choose, positions and, for a batch of
// unequal lengths, the padding masks), the compute and the log-probabilities read back.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sensevoice/encoder_graph.h"
#include "arch/sensevoice/model.h"

namespace sornak::sensevoice {

struct EncoderPass {
    const float * features = nullptr;  // B × T × Di values, utterance b at b × T × Di
    int32_t n_frames = 0;              // T
    int32_t n_batch = 1;               // B
    std::vector<int> rows;             // R_b of every utterance; masks are made when they differ
    int alloc_site = 0;
    const char * label = "sensevoice run";  // compute failures are logged under it
};

// Runs the pass into the session's log-probability vector (B × R × V values) and leaves the
// graph in *g for the dumps. 1 for a session or model not ready; 4, 7 or 8 as the steps fail.
sornak_status run_encoder_pass(SenseVoiceSession & s, const SenseVoiceModel & m, const sornak_run_params * params,
                               const EncoderPass & pass, EncoderGraph * g, int64_t * encode_us);

// The level-2 warning for audio beyond the trained window (index < 0: a single run's); nothing
// for shorter audio or a rate that is not positive.
void warn_long_audio(int64_t n_samples, int32_t sample_rate, int index);

}  // namespace sornak::sensevoice
