// The gigaam model (conformer encoder weights on the chosen back ends, the host copy of the decoder
// head, the front-end tables and the tokenizer), its recognition session and the descriptor hooks.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/gigaam/frontend.h"
#include "arch/gigaam/hparams.h"
#include "arch/gigaam/weights.h"
#include "backend/device_select.h"
#include "model/load_context.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::gigaam {

class GigaamModel : public ModelWithWeights {
  public:
    GigaamModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    GigaamHparams hparams;
    GigaamWeights weights;  // handles into weight_ctx
    GigaamMelBank mel_bank;
    GigaamHostDecoder decoder;
};

class GigaamSession : public sornak_session {
  public:
    GigaamSession() = default;
    ~GigaamSession() override = default;

    // Forgets the run's encoder output tensor (its context is freed by the core) and gives back
    // the storage of every buffer that grew beyond kKeptBufferBytes.
    void end_run() override;
    static constexpr size_t kKeptBufferBytes = 4u << 20;

    ggml_tensor * enc_out = nullptr;  // "rnnt.encoded" of the current run's graph; null between runs
    std::vector<float> mel;           // num_mels rows of the run's frames; in a batch the packed features
    std::vector<float> window_mel;    // the features of one encoder window
    std::vector<float> enc_host;      // frames × D, frame-major; in a batch every utterance's block
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

// Fixed capability values and feature bits: 16 kHz, token timestamps, no translation.
void set_capabilities(GigaamModel & model);

}  // namespace sornak::gigaam
