// The cohere_asr model (FastConformer encoder and transformer decoder on the chosen back ends,
// the weights derived at load, the log-mel front end and the tokenizer) and its recognition
// session.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <optional>
#include <vector>

#include "arch/cohere/graphs.h"
#include "arch/cohere/hparams.h"
#include "arch/cohere/weights.h"
#include "audio/mel.h"
#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::cohere {

class CohereModel : public ModelWithWeights {
  public:
    CohereModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    CohereHParams hparams;
    CohereWeights weights;      // handles into weight_ctx or the derived contexts
    AllocatedTensors folded;    // folded conv batch norms, on the CPU back end
    AllocatedTensors fused;     // pos_bias_u / _v with the query bias added, on the primary
    AllocatedTensors promoted;  // F32 copies of F16 pointwise weights
    std::optional<MelFrontend> frontend;
};

class CohereSession : public sornak_session {
  public:
    CohereSession() = default;
    ~CohereSession() override;

    // Forgets the run's encoder output tensor (its context is freed by the core).
    void end_run() override;

    ggml_tensor * enc_out = nullptr;  // lives in the run's context
    CohereKvCache kv;                 // kept across runs of the same encoder length
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> enc_host;
    bool encoder_flash = true;
    bool decoder_flash = true;
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

// Every utterance through the single-utterance run, one result each.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(CohereModel & model);

// Weights derived at load. fuse_q_bias adds each block's query bias to its pos_bias_u and
// pos_bias_v (new F32 tensors on the primary back end) and empties the query-bias slot; the
// attention adds those biases to the biased query, so the result is unchanged. 7 when the
// tensors cannot be made.
sornak_status fold_batch_norm(CohereModel & model);
sornak_status fuse_q_bias(CohereModel & model);
sornak_status promote_pointwise_weights(CohereModel & model);

}  // namespace sornak::cohere
