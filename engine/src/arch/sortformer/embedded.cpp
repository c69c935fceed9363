/*
 * Fills an embedded diarizer record in dependency order: the hyper-parameters come first, the
 * encoder record is derived from them, then the encoder and head tensors are bound under one
 * prefix, stopping at the first failure.
 */
#include "arch/sortformer/embedded.h"

namespace sornak::sortformer {

sornak_status load_embedded(const gguf_context * gguf, ggml_context * weights, const char * prefix,
                            EmbeddedDiarizer * out) {
    if (!gguf || !weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = load_hparams(gguf, &out->hparams);
    if (st != SORNAK_STATUS_OK) return st;
    out->encoder = encoder_hparams(out->hparams);
    st = bind_encoder_weights(weights, out->encoder, &out->encoder_weights, prefix);
    if (st == SORNAK_STATUS_OK) st = bind_weights(weights, out->hparams, &out->head, prefix);
    return st;
}

}  // namespace sornak::sortformer
