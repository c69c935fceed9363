/*
 * Loads a diarizer stored under a tensor-name prefix. Hyper-parameters are read first because the
 * encoder record and the tensor binding are both derived from them; the first failure ends the
 * load.
 */
#include "arch/sortformer/embedded_diarizer.h"

#include <ggml.h>

#include <cstring>

#include "core/log.h"

namespace sornak::sortformer {

sornak_status load_embedded(const gguf_context * gguf, ggml_context * weights, const char * prefix,
                            EmbeddedDiarizer * out) {
    if (!gguf || !weights || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    // No tensor name is longer than ggml allows, so a longer prefix could never name one.
    const size_t prefix_len = prefix ? std::strlen(prefix) : 0;
    // The limit counts the terminating zero, so equality is already too long: with a limit of 64,
    // 63 bytes pass and 64 are refused.
    if (prefix_len >= GGML_MAX_NAME) {
        log_message(kLogError, "sortformer: tensor prefix of %zu bytes is too long (at most %d)", prefix_len,
                    GGML_MAX_NAME - 1);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    sornak_status st = load_hparams(gguf, &out->hparams);
    if (st != SORNAK_STATUS_OK) return st;
    out->encoder = encoder_hparams(out->hparams);
    st = bind_encoder_weights(weights, out->encoder, &out->encoder_weights, prefix);
    if (st == SORNAK_STATUS_OK) st = bind_weights(weights, out->hparams, &out->head, prefix);
    return st;
}

}  // namespace sornak::sortformer
