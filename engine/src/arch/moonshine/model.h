// The moonshine model (raw-sample encoder and gated decoder on the chosen back ends, and its
// tokenizer) and its recognition session.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine/hparams.h"
#include "arch/moonshine/kv_cache.h"
#include "arch/moonshine/weights.h"
#include "backend/device_select.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::moonshine {

class MoonshineModel : public ModelWithWeights {
  public:
    MoonshineModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MoonshineHParams hparams;
    MoonshineWeights weights;  // handles into weight_ctx
};

class MoonshineSession : public sornak_session {
  public:
    MoonshineSession() = default;
    ~MoonshineSession() override;

    std::vector<float> enc_host;  // the last encoder output, T_enc × D
    int t_enc = 0;
    MoonshineKvCache kv;  // made by the first run, kept while its shape fits
    bool flash_encoder = true;
    bool flash_decoder = true;
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(MoonshineModel & model);

}  // namespace sornak::moonshine
