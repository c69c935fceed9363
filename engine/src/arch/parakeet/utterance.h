// One utterance in one pass: log-mel features, the FastConformer encoder graph on the model's back
// ends, greedy decoding of the head on the host, and the session result.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/model.h"
#include "arch/parakeet/runs.h"
#include "fastconformer/encoder_graph.h"
#include "sornak.h"

namespace sornak::parakeet {

// Speaker guidance of a multi-talker run.
struct SpeakerSupervision {
    uint8_t mode = 0;                        // 0: mask the features by speaker activity; 1: drive the speaker kernels
    float threshold = 0.0f;                  // mode 0: activity at or below it is inactive
    float zero_value = 0.0f;                 // mode 0: written where a feature was exactly 0
    std::vector<float> speaker_activity;     // per encoder frame
    std::vector<float> background_activity;  // mode 1, per encoder frame
    std::vector<int32_t> keep_frames;        // mode 1: encoder frames kept; empty keeps all
};

// run_utterance (declared with the other run paths in runs.h) takes an optional supervision.

// Decodes T frames of d floats with the model's head into the session's decoder tokens and
// assembles the result. `utterance` ≥ 0 suffixes the dump name with ".b<index>"; `dump_name`
// null means "dec.enc_out".
sornak_status decode(ParakeetSession & session, const ParakeetModel & model, const sornak_run_params * params,
                     const float * enc_out, int t, int d, int utterance, const char * dump_name);

// The session's decoder tokens → its result.
void assemble_result(ParakeetSession & session, const ParakeetModel & model, const sornak_run_params * params);

// The encoder graph's debug taps (block 0's stages, the middle and last blocks, the prompted
// output); "enc.final" too unless the caller dumps the valid frames itself.
void dump_encoder_stages(const fastconformer::EncoderGraph & g, bool have_valid_length);

// The flash attention's key/value cast (see ConformerAttnOptions) for a session's kv_type.
int encoder_kv_cast(int32_t kv_type);

// Zeroed predictor state, no last token, frame offset 0: a stream starts decoding afresh.
void reset_stream_decoder(ParakeetSession & session, const ParakeetModel & model);

}  // namespace sornak::parakeet
