// The granite_speech_nar model (a conformer encoder over stacked log-mel frames with a mid-stack
// CTC head and a BPE head over windows of frames, a windowed Q-Former projector over selected
// encoder layers, and a language model run once without a causal mask over the projected audio
// and a slot sequence) and its recognition session.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "arch/granite_nar/hparams.h"
#include "arch/granite_nar/weights.h"
#include "audio/mel.h"
#include "backend/device_select.h"
#include "graph/causal_lm_decoder.h"
#include "graph/gate_up_packing.h"
#include "model/batch_norm_fold.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"
#include "text/tokenizer.h"

namespace sornak::granite_nar {

class GraniteNarModel : public ModelWithWeights {
  public:
    GraniteNarModel();

    const Tokenizer * tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    GraniteNarHparams hparams;
    GraniteNarWeights weights;     // handles into weight_ctx
    FoldedBatchNorms batch_norms;  // every encoder block's folded pair, on the last back end
    std::optional<MelFrontend> frontend;
    PackedWeights packed;  // gate/up of every decoder block
    LmDecoder decoder;     // what the core's block builders read
};

class GraniteNarSession : public sornak_session {
  public:
    std::vector<float> features;          // stacked mel rows of the last utterance
    std::vector<float> captures;          // the captured encoder layers, side by side
    std::vector<float> audio_embeddings;  // projector rows handed to the decoder
    int32_t n_frames = 0;
    int32_t n_audio = 0;
    bool flash_encoder = false;  // no graph reads it
    bool flash_decoder = true;
};

// Descriptor hooks.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out);
sornak_status run(sornak_session * session, const float * pcm, int n_samples, const sornak_run_params * params);

// Fixed capability values and feature bits of the architecture.
void set_capabilities(GraniteNarModel & model);

// Every encoder block's batch norm folded into the model's own buffer on its last back end;
// nothing without blocks.
sornak_status fuse_batch_norm(GraniteNarModel & model);

}  // namespace sornak::granite_nar
