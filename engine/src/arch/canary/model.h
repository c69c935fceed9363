// The canary model (FastConformer encoder and transformer decoder on the chosen back ends, the
// front end and tokenizer) and its recognition session.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <optional>
#include <vector>

#include "arch/canary/graphs.h"
#include "arch/canary/hparams.h"
#include "arch/canary/weights.h"
#include "audio/mel.h"
#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::canary {

class CanaryModel : public ModelWithWeights {
  public:
    CanaryModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    CanaryHParams hparams;
    std::optional<MelFrontend> frontend;
    CanaryWeights weights;  // handles into weight_ctx (or the folded / promoted copies)
    AllocatedTensors bn;    // folded conv batch norms, on the CPU back end
    AllocatedTensors pw;    // F32 copies of F16 pointwise weights
};

class CanarySession : public sornak_session {
  public:
    CanarySession() = default;
    ~CanarySession() override;

    // Forgets the run's encoder output tensor (its context is freed by the core).
    void end_run() override;

    ggml_tensor * enc_out = nullptr;  // lives in the run's context
    CanaryKvCache kv;                 // kept across runs of the same encoder length
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> enc_host;
    bool flash_encoder = true;
    bool flash_decoder = true;
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);
sornak_status validate_run(sornak_session * session, const sornak_run_params * params);

// Every utterance through the single-utterance run, one result each.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(CanaryModel & model);

// Longest input the encoder's position table covers, in milliseconds; 0 when a factor is not
// positive.
uint64_t max_audio_ms(const CanaryHParams & hp);

}  // namespace sornak::canary
