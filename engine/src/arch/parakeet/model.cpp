/*
 * Releases the model's ggml contexts, each copy's buffer before its context, and clears the
 * session's pointer to the run's encoder output.
 */
#include "arch/parakeet/model.h"

#include "backend/teardown.h"

namespace sornak::parakeet {

ParakeetModel::~ParakeetModel() {
    if (weight_ctx) ggml_free(weight_ctx);
    buffer_free_contained(folded_buffer);
    if (folded_ctx) ggml_free(folded_ctx);
    buffer_free_contained(promoted_buffer);
    if (promoted_ctx) ggml_free(promoted_ctx);
}

void ParakeetSession::end_run() { enc_out = nullptr; }

}  // namespace sornak::parakeet
