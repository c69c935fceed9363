// The pieces of the encoder-decoder architectures' batched runs around the shared decoding loop:
// the utterances' features, their encoder outputs packed for the batched cross graph, the step
// graph's inputs for the loop, and each utterance's status from its outcome.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "audio/mel.h"
#include "decode/encdec_decode.h"
#include "graph/encdec_step_graphs.h"
#include "sornak.h"

namespace sornak {

struct BatchUtterance {
    bool ok = false;  // has features, then an encoder output
    sornak_status status = SORNAK_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int frames = 0;
    std::vector<float> enc;  // D × t_enc
    int t_enc = 0;
};

// Each utterance's features with a single-threaded front end, utterances in parallel on
// `n_threads` (the engine's default when not set). An utterance without samples, or whose features fail or
// are empty, stays not ok. Returns the time taken in microseconds.
int64_t batch_features(const MelFrontend & frontend, int n_threads, const float * const * pcm, const int * n_samples,
                       std::vector<BatchUtterance> & u);

// The batched cross graph's input: utterance b's encoder output (D rows of its frames) at the
// start of slot b of t_max frames, zeros elsewhere; and the F16 cross mask [t_max, B] that opens
// each one's own frames (one frame for an utterance left out, so no row is all masked).
void pack_cross_batch(const std::vector<BatchUtterance> & u, int t_max, size_t d, std::vector<float> * encoder_out,
                      std::vector<ggml_fp16_t> * cross_mask);

// Whether each utterance takes part in the decode.
std::vector<uint8_t> active_utterances(const std::vector<BatchUtterance> & u);

// The batched step graph's tensors as the decoding loop reads them.
EncDecStepIO batched_step_io(const EncDecBatchedStepGraph & g);

}  // namespace sornak
