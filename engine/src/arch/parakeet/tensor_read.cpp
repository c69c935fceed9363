/*
 * Turns one ggml tensor into a flat host float vector, whichever memory it lives in. The null,
 * size and type checks come before any byte is copied, and one helper fetches the bytes for both
 * paths: straight into the result for F32, through a raw staging buffer for other types.
 */
#include "arch/parakeet/tensor_read.h"

#include <ggml-backend.h>

#include <cstring>

#include "core/log.h"

namespace sornak::parakeet {
namespace {

// The tensor's bytes, from its back-end buffer or, for a tensor of a plain context, its data.
bool copy_bytes(const ggml_tensor * t, void * dst, size_t n) {
    // The buffer is tested first because a device tensor's data pointer need not be readable by
    // the host.
    if (t->buffer) {
        ggml_backend_tensor_get(t, dst, 0, n);
        return true;
    }
    if (t->data) {
        std::memcpy(dst, t->data, n);
        return true;
    }
    log_message(kLogError, "parakeet decoder: tensor \"%s\" has no data", t->name);
    return false;
}

}  // namespace

bool read_tensor_to_f32(const ggml_tensor * t, std::vector<float> & out) {
    if (!t) {
        log_message(kLogError, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) {
        log_message(kLogError, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    const int64_t nelem = ggml_nelements(t);
    if (nelem < 1) {
        log_message(kLogError, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name,
                    static_cast<long long>(nelem));
        return false;
    }
    out.resize(static_cast<size_t>(nelem));
    if (t->type == GGML_TYPE_F32) {
        // The copy below writes nbytes into a vector of nelem floats, so a strided view whose span
        // differs must stop here.
        if (nbytes != static_cast<size_t>(nelem) * sizeof(float)) {
            log_message(kLogError, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name,
                        nbytes, static_cast<size_t>(nelem) * sizeof(float));
            return false;
        }
        return copy_bytes(t, out.data(), nbytes);
    }
    const ggml_type_traits * traits = ggml_get_type_traits(t->type);
    if (!traits || !traits->to_float) {
        log_message(kLogError, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
                    ggml_type_name(t->type));
        return false;
    }
    std::vector<uint8_t> raw(nbytes, 0);
    if (!copy_bytes(t, raw.data(), nbytes)) return false;
    const int64_t row = t->ne[0];
    // Quantised types pack whole blocks, so the stride is in bytes per row: a Q8_0 row of 64
    // elements takes 2 × 34 = 68 bytes.
    const size_t row_bytes = ggml_row_size(t->type, row);
    // All higher dimensions fold into rows; row is nonzero because nelem is at least 1.
    const int64_t n_rows = nelem / row;
    for (int64_t r = 0; r < n_rows; ++r) traits->to_float(raw.data() + r * row_bytes, out.data() + r * row, row);
    return true;
}

}  // namespace sornak::parakeet
