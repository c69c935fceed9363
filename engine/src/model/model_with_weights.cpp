/*
 * Frees the metadata context, a raw pointer no member destructor releases.
 */
#include "model/model_with_weights.h"

namespace sornak {

ModelWithWeights::~ModelWithWeights() {
    if (weight_ctx) ggml_free(weight_ctx);
}

}  // namespace sornak
