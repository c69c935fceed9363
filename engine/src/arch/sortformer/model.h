// The stand-alone sortformer diarizer: its weights on the chosen back ends and front end, and the
// diarization session.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <optional>
#include <vector>

#include "arch/sortformer/hparams.h"
#include "arch/sortformer/stream.h"
#include "arch/sortformer/weights.h"
#include "audio/mel.h"
#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "fastconformer/hparams.h"
#include "fastconformer/weights.h"
#include "model/arch_ops.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"

namespace sornak::sortformer {

class SortformerModel : public ModelWithWeights {
  public:
    SortformerModel();

    const Tokenizer * tokenizer() const override { return nullptr; }

    SortformerHparams hparams;
    fastconformer::EncoderHparams encoder;
    fastconformer::EncoderWeights encoder_weights;  // pre-encode and blocks only
    SortformerHeadWeights head;
    AllocatedTensors folded;
    std::optional<MelFrontend> frontend;
};

class SortformerSession : public sornak_diarize_session {
  public:
    std::vector<float> features;  // the last run's mel features
    StreamState stream;
};

extern const sornak_diarize_ops diarize_ops;

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);
bool ext_supported(const sornak_model * model, int kind, uint32_t tag);

int diarize_max_speakers(const sornak_model * model);
sornak_diarize_session * diarize_session_new();
// 0 without an extension; the extension check's status; 1 for a latency preset outside 0..3.
sornak_status diarize_check_params(const sornak_diarize_params * params);
sornak_status diarize_run(sornak_diarize_session * session, const float * pcm, int n_samples,
                          const sornak_diarize_params * params, DiarizeOutput * out);

}  // namespace sornak::sortformer
