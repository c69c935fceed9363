// The medasr model (subsampling, conformer-style encoder and CTC head on the chosen back ends,
// the folded batch norms on the host, the log-mel front end and the tokenizer) and its
// recognition session.
#pragma once

#include <ggml.h>

#include <optional>
#include <vector>

#include "arch/medasr/hparams.h"
#include "arch/medasr/weights.h"
#include "audio/mel.h"
#include "backend/device_select.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::medasr {

class MedAsrModel : public ModelWithWeights {
  public:
    MedAsrModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MedAsrHparams hparams;
    MedAsrWeights weights;  // handles into weight_ctx and the folded batch norms
    std::optional<MelFrontend> frontend;
};

class MedAsrSession : public sornak_session {
  public:
    // Forgets the run's logits tensor (its context is freed by the core).
    void end_run() override;

    ggml_tensor * last_logits = nullptr;  // lives in the run's context
    std::vector<float> features;          // frame-major [T][n_mels], or the zero-padded batch
    std::vector<float> enc_out;           // the output norm's result, for dumps only
    std::vector<float> logits;            // frame-major T_enc × V per utterance
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(MedAsrModel & model);

// The front end's settings: the file's window and filterbank (read back from their buffers, the
// filterbank transposed into n_mels rows of n_fft / 2 + 1 values), no padding, pre-emphasis or
// normalisation, and the file's log floor.
MelConfig mel_config(const MedAsrModel & model);

}  // namespace sornak::medasr
