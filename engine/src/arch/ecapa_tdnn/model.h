// The ECAPA-TDNN language identifier: its model (weights on the chosen back ends, label table and
// front end) and its language-identification session, with the hooks of its descriptor.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <optional>
#include <vector>

#include "arch/ecapa_tdnn/hparams.h"
#include "arch/ecapa_tdnn/weights.h"
#include "audio/mel.h"
#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "model/arch_ops.h"
#include "model/label_table.h"
#include "model/model_with_weights.h"
#include "model/session.h"
#include "model/weights.h"

namespace sornak::ecapa_tdnn {

class Model : public ModelWithWeights {
  public:
    Model();

    Hparams hparams;
    Weights weights;
    AllocatedTensors derived;  // the stage-0 weight rearranged for im2col
    LabelTable labels;
    std::optional<MelFrontend> frontend;
};

class Session : public sornak_langid_session {
  public:
    std::vector<float> mel;                             // the front end's output: N rows of T values
    std::vector<float> frames;                          // the same, T rows of N values
    std::vector<float> im2col;                          // the stage-0 input, T rows of R values
    std::array<std::vector<int32_t>, kBlocks> reflect;  // each block's padding gather
};

extern const sornak_langid_ops langid_ops;

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out);

// The stage-0 weight as [R, H] rows in its own type, zero beyond K0 x N; OUT_OF_MEMORY when its
// context or buffer cannot be made.
sornak_status build_im2col_weight(Model * model);

// The model's label table (null for another architecture's model); logit k of a run is code k's.
const LabelTable * langid_labels(const sornak_model * model);
sornak_langid_session * langid_session_new();
// One utterance of 16 kHz samples to one raw logit per label; on failure *logits is untouched.
sornak_status langid_run(sornak_langid_session * session, const float * pcm, int n_samples,
                         std::vector<float> * logits);

}  // namespace sornak::ecapa_tdnn
