// The part of every architecture's model that holds its weights: the back ends the load chose,
// the storage of the file's weights and the metadata context of the file's tensors. What an
// architecture adds (the tensors it makes at load from the file's, each set in AllocatedTensors;
// front ends, decoders, tokenizers) is destroyed before this part, so each tensor goes before the
// storage it may alias and each buffer before the back end it lives on.
#pragma once

#include <ggml.h>

#include "backend/device_select.h"
#include "model/model.h"
#include "model/weights.h"

namespace sornak {

class ModelWithWeights : public sornak_model {
  public:
    ModelWithWeights() = default;
    // Frees the tensor metadata; then, members going last declared first, the storage and the
    // back ends.
    ~ModelWithWeights() override;

    BackendSet backends;                  // primary first, CPU last; freed after everything else
    WeightStorage storage;                // buffers on those back ends, and the file's mapping
    ggml_context * weight_ctx = nullptr;  // metadata of every tensor of the file
};

}  // namespace sornak
