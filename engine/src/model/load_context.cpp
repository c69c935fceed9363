#include "model/load_context.h"

#include <gguf.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/log.h"
#include "model/gguf_meta.h"

namespace sornak {

bool path_is_missing(const char * path) {
    struct stat st;
    return ::stat(path, &st) != 0 && errno == ENOENT;
}

sornak_status LoadContext::open(const char * file) {
    if (!file) return SORNAK_STATUS_INVALID_ARGUMENT;
    path = file;
    if (path_is_missing(file)) return SORNAK_STATUS_FILE_NOT_FOUND;
    meta.reset(gguf_init_from_file(file, {/*no_alloc=*/true, /*ctx=*/nullptr}));
    if (!meta) {
        log_message(kLogError, "sornak_model_load_file: %s is not a readable GGUF file", file);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_try_string(gguf(), "general.architecture", &architecture) != 1) {
        log_message(kLogError, "sornak_model_load_file: %s has no general.architecture string", file);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_try_string(gguf(), "stt.variant", &variant) == 2) {
        log_message(kLogError, "sornak_model_load_file: stt.variant of %s is not a string", file);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t n_kv = gguf_get_n_kv(gguf());
    for (int64_t i = 0; i < n_kv; ++i) {
        if (gguf_get_kv_type(gguf(), i) != GGUF_TYPE_STRING) continue;
        const char * value = gguf_get_val_str(gguf(), i);
        if (value) strings.emplace(gguf_get_key(gguf(), i), value);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
