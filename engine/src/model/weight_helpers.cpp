// Weight helpers of the load hooks: checking a bound tensor and promoting F16 or BF16 weights to
// F32.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backend/device_select.h"
#include "core/log.h"
#include "model/weights.h"

namespace sornak {

// Runs in two phases: all F32 tensors are created and given one buffer, then each is filled and
// its slot redirected. Returns before the second phase leave the slots and *out as they were. An
// entry's source must be F32 or of source_type, since one to_float serves them all.
sornak_status promote_to_f32(ggml_backend_t backend, ggml_type source_type, const std::vector<PromotionEntry> & entries,
                             const PromotionTexts & texts, AllocatedTensors * out) {
    if (!backend || entries.empty()) return SORNAK_STATUS_OK;
    AllocatedTensors made;
    // The context holds only tensor headers, as the last field (no_alloc) is true; the data comes
    // from the backend buffer below.
    ggml_context * ctx = made.ctx = ggml_init({entries.size() * ggml_tensor_overhead() + 256, nullptr, true});
    if (!ctx) {
        log_message(kLogError, "%s: %s promotion buffer alloc failed", texts.name, texts.buffer);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    std::vector<ggml_tensor *> promoted;
    for (const auto & [slot, source] : entries) {
        // Copies all four dimensions, so the new tensor fits wherever the source did.
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, source->ne);
        if (!t) return SORNAK_STATUS_OUT_OF_MEMORY;
        ggml_set_name(t, source->name);
        promoted.push_back(t);
    }
    // Allocates for every tensor now in the context, so all of them must be created before this
    // call.
    ggml_backend_buffer_t buffer = made.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer) {
        log_message(kLogError, "%s: %s promotion buffer alloc failed", texts.name, texts.buffer);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Marks the buffer as weights, which ggml's scheduler takes into account when it chooses the
    // backend for an operation.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Null for a type ggml cannot decode, F32 among them. The promotion is then skipped with OK
    // and the model keeps its source tensors.
    const ggml_to_float_t to_float = ggml_get_type_traits(source_type)->to_float;
    if (!to_float) {
        log_message(kLogWarning, "%s: no %s to_float trait — skipping %s promotion", texts.name, texts.trait,
                    texts.skipped);
        return SORNAK_STATUS_OK;
    }
    std::vector<unsigned char> bytes;
    std::vector<float> values;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto & [slot, source] = entries[i];
        const int64_t n = ggml_nelements(source);
        bytes.resize(ggml_nbytes(source));
        values.resize(static_cast<size_t>(n));
        // Reads through the backend interface, so the source need not be in host memory. 1000 F16
        // values are 2000 bytes here and 4000 once promoted.
        ggml_backend_tensor_get(source, bytes.data(), 0, bytes.size());
        if (source->type == GGML_TYPE_F32)
            std::memcpy(values.data(), bytes.data(), bytes.size());
        else
            to_float(bytes.data(), values.data(), n);
        // The slot changes only after the data is written, so it never points at an unfilled
        // tensor.
        ggml_backend_tensor_set(promoted[i], values.data(), 0, values.size() * sizeof(float));
        *slot = promoted[i];
    }
    *out = std::move(made);
    log_message(kLogInfo, "%s: promoted %zu %s", texts.name, entries.size(), texts.done);
    return SORNAK_STATUS_OK;
}

sornak_status promote_pointwise_conv_f32(const BackendSet * backends, const std::vector<PromotionEntry> & entries,
                                         const char * name, AllocatedTensors * out) {
    // On any other primary backend the weights keep their type, and that counts as success.
    if (!backends || !backends->primary || backends->primary_kind != kBackendCpu) return SORNAK_STATUS_OK;
    const PromotionTexts texts{name, "conv_pw f32", "f16", "conv pw",
                               "conv pointwise weights from F16 → F32 for CPU backend"};
    return promote_to_f32(backends->primary, GGML_TYPE_F16, entries, texts, out);
}

// Looks the tensor up by name, then tests type, rank and shape in that order, logging the first
// mismatch. The result belongs to `weights`; null means refused.
ggml_tensor * check_tensor(ggml_context * weights, const char * tensor, const int32_t * allowed_types,
                           uint64_t n_allowed_types, const int64_t * expected_ne, uint64_t n_expected_ne,
                           const char * name) {
    ggml_tensor * t = weights && tensor ? ggml_get_tensor(weights, tensor) : nullptr;
    if (!t) {
        log_message(kLogError, "%s: missing tensor \"%s\"", name, tensor ? tensor : "(null)");
        return nullptr;
    }
    bool allowed = false;
    std::string names;
    for (uint64_t i = 0; i < n_allowed_types; ++i) {
        // The loop does not stop at a match, because it also builds the list of names for the
        // error text.
        allowed = allowed || allowed_types[i] == t->type;
        if (i) names += ",";
        const char * type_name = ggml_type_name(static_cast<ggml_type>(allowed_types[i]));
        names += type_name ? type_name : "?";
    }
    if (!allowed) {
        constexpr size_t kListBuffer = 192;  // the list is cut to fit, as a fixed buffer would
        // Leaves at most 191 characters, the room a 192-byte buffer has beside its terminator.
        if (names.size() > kListBuffer - 1) names.resize(kListBuffer - 1);
        log_message(kLogError, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", name, tensor,
                    names.c_str(), ggml_type_name(t->type));
        return nullptr;
    }
    // Must come before the shape loops, which index ne with this count.
    if (n_expected_ne < 1 || n_expected_ne > GGML_MAX_DIMS) {
        log_message(kLogError, "%s: bad expected_ne size %zu for \"%s\"", name, static_cast<size_t>(n_expected_ne),
                    tensor);
        return nullptr;
    }
    for (size_t i = 0; i < n_expected_ne; ++i) {
        if (t->ne[i] != expected_ne[i]) {
            log_message(kLogError, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", name, tensor, i,
                        static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    // Dimensions the caller did not name must be 1: with {512, 80} expected, a tensor of 512 x 80
    // x 3 passes the loop above and is refused here for ne[2] = 3.
    for (size_t i = n_expected_ne; i < GGML_MAX_DIMS; ++i) {
        if (t->ne[i] != 1) {
            log_message(kLogError, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", name, tensor,
                        i, static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    return t;
}

}  // namespace sornak
