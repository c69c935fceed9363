/*
 * Shared steps of a model load, from the variant and capabilities through the vocabulary to the
 * weights. The readers called here hand back a status with the key or text at fault, and these
 * functions turn it into a log line under the model's name.
 */
#include "model/load_steps.h"

#include <ggml-backend.h>

#include "core/log.h"
#include "model/capability_keys.h"

namespace sornak {

sornak_status load_head(const LoadContext & ctx, const char * default_variant,
                        const std::function<void()> & set_capabilities, sornak_model & m, Tokenizer & vocab) {
    const gguf_context * meta = ctx.gguf();
    m.variant = ctx.variant.empty() ? default_variant : ctx.variant;
    m.backend_name.clear();
    // This must run before the file's keys are read: absent keys keep what it sets, and running it
    // later could overwrite the file's flags.
    set_capabilities();
    m.set_languages({});
    const sornak_status st = read_capability_keys(meta, ctx.architecture.c_str(), m);
    return st == SORNAK_STATUS_OK ? load_vocabulary(meta, ctx.architecture.c_str(), vocab) : st;
}

sornak_status read_capability_keys(const gguf_context * g, const char * name, sornak_model & m) {
    // Stays null when a reader fails on a null argument, so a wrong type is logged only when a key
    // was really at fault.
    const char * key = nullptr;
    sornak_status st = read_capability_flags(g, &m.caps, &key);
    if (st == SORNAK_STATUS_OK) {
        st = read_language_lists(g, &m, &key);
        if (st != SORNAK_STATUS_OK && key)
            log_load_error(name, "KV %s has wrong type (expected an array of strings)", key);
    } else if (key) {
        log_load_error(name, "KV %s has wrong type (expected bool)", key);
    }
    return st;
}

sornak_status load_vocabulary(const gguf_context * g, const char * name, Tokenizer & vocab) {
    std::string problem;
    const sornak_status st = vocab.load(g, &problem);
    if (st != SORNAK_STATUS_OK && !problem.empty()) log_message(kLogError, "%s: %s", name, problem.c_str());
    return st;
}

sornak_status place_weights(const LoadContext & ctx, const sornak_model_load_params & params, const char * name,
                            const gguf_context * file, ModelWithWeights & m) {
    // The back ends come first because the name, the primary and the weight storage below all draw
    // on m.backends.
    const sornak_status st = select_backends(params.backend_request, params.device, name, &m.backends);
    if (st != SORNAK_STATUS_OK) return st;
    m.backend_name = ggml_backend_name(m.backends.primary);
    m.primary_backend = m.backends.primary;
    return store_weights(&ctx, file, m.weight_ctx, &m.backends, &params, name, &m.storage);
}

}  // namespace sornak
