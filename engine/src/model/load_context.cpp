/*
 * Opens a model file's GGUF metadata and gathers what an architecture's loader needs from it.
 * LoadContext::open tells a missing file from an unreadable one, reads the architecture and
 * variant, collects the string values and ends with the layer-count check. Members are filled as
 * the steps succeed, so after a failure some may already be set; rely on them only after OK.
 */
#include "model/load_context.h"

#include <gguf.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak {
namespace {

bool names_a_layer_count(std::string_view key) {
    // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole key is tested;
    // "x.encoder.n_layers" is tested as "n_layers".
    const std::string_view last = key.substr(key.rfind('.') + 1);
    return last.ends_with("layers") || last.ends_with("blocks");
}

// Architectures size their per-layer records from these counts before binding any tensor, and
// every layer holds at least one tensor: a count above the file's tensors is refused first.
sornak_status check_layer_counts(const gguf_context * g, const char * file) {
    const int64_t n_tensors = gguf_get_n_tensors(g);
    const int64_t n_kv = gguf_get_n_kv(g);
    for (int64_t i = 0; i < n_kv; ++i) {
        const char * key = gguf_get_key(g, i);
        if (!names_a_layer_count(key)) continue;
        // 64 bits hold the whole UINT32 range, so a count of 4294967295 stays positive and is
        // compared as such.
        int64_t count = 0;
        switch (gguf_get_kv_type(g, i)) {
            case GGUF_TYPE_UINT32:
                count = gguf_get_val_u32(g, i);
                break;
            case GGUF_TYPE_INT32:
                count = gguf_get_val_i32(g, i);
                break;
            default:
                continue;
        }
        if (count <= n_tensors) continue;
        log_message(kLogError, "sornak_model_load_file: %s (%lld) exceeds the %lld tensors of %s", key,
                    static_cast<long long>(count), static_cast<long long>(n_tensors), file);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

bool path_is_missing(const char * path) {
    struct stat st;
    // errno has a meaning only once stat has failed, hence the order of the two tests.
    return ::stat(path, &st) != 0 && errno == ENOENT;
}

sornak_status LoadContext::open(const char * file) {
    if (!file) return SORNAK_STATUS_INVALID_ARGUMENT;
    path = file;
    // gguf_init_from_file returns null for a missing file and a malformed one alike, so this test
    // has to come first to keep their statuses apart.
    if (path_is_missing(file)) return SORNAK_STATUS_FILE_NOT_FOUND;
    // With a null ctx no ggml tensors are created, yet the tensor count stays available to
    // check_layer_counts.
    meta.reset(gguf_init_from_file(file, {/*no_alloc=*/true, /*ctx=*/nullptr}));
    if (!meta) {
        log_message(kLogError, "sornak_model_load_file: %s is not a readable GGUF file", file);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_try_string(gguf(), "general.architecture", &architecture) != 1) {
        log_message(kLogError, "sornak_model_load_file: %s has no general.architecture string", file);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Only a value of the wrong type is refused here; an absent key passes and leaves the variant
    // empty, for load_head to replace with its default.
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
    return check_layer_counts(gguf(), file);
}

}  // namespace sornak
