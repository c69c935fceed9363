/*
 * Two readers that copy optional GGUF metadata over what a model already holds. Both walk a small
 * table pairing a key with its destination, skip absent keys and stop at the first key of the
 * wrong type, so the table's order decides which key is reported and what has been written by
 * then.
 */
#include "model/capability_keys.h"

#include <gguf.h>

#include <string>
#include <utility>
#include <vector>

#include "core/gguf_meta.h"
#include "model/model.h"

namespace sornak {

sornak_status read_capability_flags(const gguf_context * g, sornak_capabilities * caps, const char ** bad_key) {
    if (!g || !caps) return SORNAK_STATUS_INVALID_ARGUMENT;
    const std::pair<const char *, bool *> flags[] = {
        {"stt.capability.translate", &caps->translate},
        {"stt.capability.lang_detect", &caps->lang_detect},
        {"stt.capability.streaming", &caps->streaming},
    };
    for (const auto & [key, flag] : flags) {
        const int64_t id = gguf_find_key(g, key);
        if (id < 0) continue;
        // gguf_get_val_bool asserts on the stored type, so a mismatch has to be caught before the
        // read to end as a status.
        if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) {
            if (bad_key) *bad_key = key;
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        *flag = gguf_get_val_bool(g, id);
    }
    return SORNAK_STATUS_OK;
}

sornak_status read_language_lists(const gguf_context * g, sornak_model * model, const char ** bad_key) {
    if (!g || !model) return SORNAK_STATUS_INVALID_ARGUMENT;
    using Setter = void (sornak_model::*)(std::vector<std::string>);
    const std::pair<const char *, Setter> lists[] = {
        {"general.languages", &sornak_model::set_languages},
        {"stt.translation.target_languages", &sornak_model::set_target_languages},
        {"stt.translation.pairs", &sornak_model::set_translation_pairs},
    };
    for (const auto & [key, set] : lists) {
        std::vector<std::string> values;
        const int got = gguf_try_string_array(g, key, &values);
        if (got == kWrongType) {
            if (bad_key) *bad_key = key;
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // The setter runs only after a successful read, so an absent key leaves the model's list
        // as it was; an array that is present goes in as one whole new list.
        if (got == kRead) (model->*set)(std::move(values));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
