/*
 * Reads typed values out of GGUF metadata in layers. The try functions report absent, wrong type
 * or read without logging; the require functions turn anything but a read into a logged load
 * error; the optional ones put the default in place of an absent key but still fail on a wrong
 * type, so a mistyped key does not pass as a missing one. A failed read of a single key leaves the
 * output as it was, and results are copies that outlive the context.
 */
#include "core/gguf_meta.h"

#include <gguf.h>

#include <cstring>
#include <utility>

#include "core/log.h"

namespace sornak {
namespace {

// Gives -1 for a null context or key, as gguf_find_key does for an unknown one, so callers need a
// single test and treat all three as an absent key.
int64_t find(const gguf_context * g, const char * key) {
    if (!g || !key) return -1;
    return gguf_find_key(g, key);
}

// The string value of key `id`, or null when it is not a string.
const char * string_value(const gguf_context * g, int64_t id) {
    // ggml's typed getters abort on a mismatched type, so the type is tested before the value is
    // fetched, here and in the readers below.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return nullptr;
    return gguf_get_val_str(g, id);
}

// Logs and returns the status in one step, so a require function can end in it. One message covers
// both an absent key and a wrong type.
sornak_status missing(const char * name, const char * key) {
    log_message(kLogError, "%s: required KV \"%s\" missing or wrong type", name, key);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

sornak_status wrong_optional(const char * name, const char * key) {
    log_message(kLogError, "%s: optional KV \"%s\" has wrong type", name, key);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

int gguf_try_string(const gguf_context * g, const char * key, std::string * out) {
    const int64_t id = find(g, key);
    if (id < 0) return kAbsent;
    const char * v = string_value(g, id);
    if (!v) return kWrongType;
    *out = v;
    return kRead;
}

int gguf_try_u32(const gguf_context * g, const char * key, int32_t * out) {
    const int64_t id = find(g, key);
    if (id < 0) return kAbsent;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return kWrongType;
    *out = static_cast<int32_t>(gguf_get_val_u32(g, id));
    return kRead;
}

int gguf_try_f32(const gguf_context * g, const char * key, float * out) {
    const int64_t id = find(g, key);
    if (id < 0) return kAbsent;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) return kWrongType;
    *out = gguf_get_val_f32(g, id);
    return kRead;
}

// Takes either 32-bit integer type, where gguf_try_u32 takes only the unsigned one; integers of
// other widths count as the wrong type.
int gguf_try_int(const gguf_context * g, const char * key, int32_t * out) {
    const int64_t id = find(g, key);
    if (id < 0) return kAbsent;
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_INT32:
            *out = gguf_get_val_i32(g, id);
            return kRead;
        case GGUF_TYPE_UINT32:
            *out = static_cast<int32_t>(gguf_get_val_u32(g, id));
            return kRead;
        default:
            return kWrongType;
    }
}

int gguf_try_string_array(const gguf_context * g, const char * key, std::vector<std::string> * out) {
    const int64_t id = find(g, key);
    if (id < 0) return kAbsent;
    // The element type may be asked only of an array, so the order of the two tests matters.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_STRING) return kWrongType;
    const size_t n = gguf_get_arr_n(g, id);
    // Filled aside and moved out at the end, so a null element halfway leaves the caller's vector
    // as it was.
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char * s = gguf_get_arr_str(g, id, i);
        if (!s) return kWrongType;
        values.emplace_back(s);
    }
    *out = std::move(values);
    return kRead;
}

int gguf_try_i32_array(const gguf_context * g, const char * key, std::vector<int32_t> * out) {
    const int64_t id = find(g, key);
    if (id < 0) return kAbsent;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32) return kWrongType;
    const size_t n = gguf_get_arr_n(g, id);
    // An empty array needs no data pointer: the assign then covers an empty range, clears the
    // vector and still counts as read. A null pointer with elements is refused.
    const auto * data = static_cast<const int32_t *>(n ? gguf_get_arr_data(g, id) : nullptr);
    if (n && !data) return kWrongType;
    out->assign(data, data + n);
    return kRead;
}

sornak_status gguf_require_u32(const gguf_context * g, const char * key, const char * name, int32_t * out) {
    return gguf_try_u32(g, key, out) == kRead ? SORNAK_STATUS_OK : missing(name, key);
}

sornak_status gguf_require_f32(const gguf_context * g, const char * key, const char * name, float * out) {
    return gguf_try_f32(g, key, out) == kRead ? SORNAK_STATUS_OK : missing(name, key);
}

namespace {
// Reads the fields in list order and stops at the first failure, so the fields before it already
// hold new values and the later ones keep their old. T must fit the reader: int32_t for
// gguf_require_u32, float for gguf_require_f32.
template <class T, class Read>
sornak_status require_all(const gguf_context * g, const std::string & prefix, const char * name,
                          std::initializer_list<std::pair<const char *, T *>> fields, Read read) {
    for (const auto & [key, field] : fields) {
        // The key is a plain concatenation, so the prefix must bring its own separator: "a." and
        // "b" give "a.b".
        const std::string full = prefix + key;
        if (const sornak_status st = read(g, full.c_str(), name, field); st != SORNAK_STATUS_OK) return st;
    }
    return SORNAK_STATUS_OK;
}
}  // namespace

sornak_status gguf_require_u32s(const gguf_context * g, const std::string & prefix, const char * name,
                                std::initializer_list<std::pair<const char *, int32_t *>> fields) {
    return require_all(g, prefix, name, fields, gguf_require_u32);
}

sornak_status gguf_require_f32s(const gguf_context * g, const std::string & prefix, const char * name,
                                std::initializer_list<std::pair<const char *, float *>> fields) {
    return require_all(g, prefix, name, fields, gguf_require_f32);
}

sornak_status gguf_require_string(const gguf_context * g, const char * key, const char * name, std::string * out) {
    return gguf_try_string(g, key, out) == kRead ? SORNAK_STATUS_OK : missing(name, key);
}

sornak_status gguf_optional_bool(const gguf_context * g, const char * key, const char * name, bool def, bool * out) {
    const int64_t id = find(g, key);
    if (id < 0) {
        *out = def;
        return SORNAK_STATUS_OK;
    }
    // An integer 0 or 1 is not accepted in place of a bool.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return wrong_optional(name, key);
    *out = gguf_get_val_bool(g, id);
    return SORNAK_STATUS_OK;
}

sornak_status gguf_optional_string(const gguf_context * g, const char * key, const char * name, const char * def,
                                   std::string * out) {
    switch (gguf_try_string(g, key, out)) {
        case kAbsent:
            *out = def ? def : "";
            return SORNAK_STATUS_OK;
        case kRead:
            return SORNAK_STATUS_OK;
        default:
            return wrong_optional(name, key);
    }
}

// Accepts only the signed type: a key stored as u32 fails here even when its number would fit.
sornak_status gguf_optional_i32(const gguf_context * g, const char * key, const char * name, int32_t def,
                                int32_t * out) {
    const int64_t id = find(g, key);
    if (id < 0) {
        *out = def;
        return SORNAK_STATUS_OK;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_INT32) return wrong_optional(name, key);
    *out = gguf_get_val_i32(g, id);
    return SORNAK_STATUS_OK;
}

sornak_status gguf_optional_u32(const gguf_context * g, const char * key, const char * name, int32_t def,
                                int32_t * out) {
    switch (gguf_try_u32(g, key, out)) {
        case kAbsent:
            *out = def;
            // With the default stored, an absent key ends in success like a read one.
            [[fallthrough]];
        case kRead:
            return SORNAK_STATUS_OK;
        default:
            log_message(kLogError, "%s: KV %s has wrong type", name, key);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
}

sornak_status gguf_optional_f32(const gguf_context * g, const char * key, const char * name, float def, float * out) {
    switch (gguf_try_f32(g, key, out)) {
        case kAbsent:
            *out = def;
            [[fallthrough]];
        case kRead:
            return SORNAK_STATUS_OK;
        default:
            log_message(kLogError, "%s: KV %s has wrong type", name, key);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
}

sornak_status gguf_require_int_array(const gguf_context * g, const char * key, const char * name,
                                     std::vector<int32_t> * out) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) {
        log_message(kLogError, "%s: missing required KV %s", name, key);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) {
        log_message(kLogError, "%s: KV %s is not an array", name, key);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const gguf_type type = gguf_get_arr_type(g, id);
    // Both accepted types are 4 bytes wide, which lets the memcpy below copy the elements without
    // regard to their sign.
    if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32) {
        log_message(kLogError, "%s: KV %s array element type is not u32/i32 (got %d)", name, key,
                    static_cast<int>(type));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = gguf_get_arr_n(g, id);
    // Sized only after the checks have passed, so a failed call leaves the vector alone; an empty
    // array clears it and counts as success. Three elements copy 3 × 4 = 12 bytes.
    out->resize(n);
    if (n) std::memcpy(out->data(), gguf_get_arr_data(g, id), n * sizeof(int32_t));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
