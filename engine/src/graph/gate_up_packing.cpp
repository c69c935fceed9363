/*
 * Presents each layer's gate and up matrices as a single tensor with twice the rows, either
 * declared over the bytes already loaded or copied into a new buffer. pack_gate_up first checks
 * the entries and declares the tensors without data, then aliases those that copy_reason allows,
 * and last allocates and fills the rest. That order matters, because the allocation covers
 * whichever tensors still have no data. Aliased tensors borrow the source buffer, which must
 * outlive them.
 */
#include "graph/gate_up_packing.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/switches.h"

namespace sornak {

namespace {

// Room the buffer of a split mapping needs beyond its size before it counts as one view.
constexpr size_t kMappingSlack = 16384;

// Indexed by the codes copy_reason returns, so the texts must stay in the order of those
// constants.
const char * const kReasonTexts[kGateUpReasonCount] = {
    "disabled by SORNAK_NO_GATE_UP_ALIAS",
    "gate/up in different buffers",
    "gate/up is a view",
    "gate/up not contiguous",
    "up does not follow gate",
    "mapping split into several views",
    "padded tensor storage",
};

// Why this layer cannot be declared over its gate and up bytes, or -1 when it can.
int copy_reason(bool alias_disabled, const GateUpEntry & e, const ggml_tensor * packed) {
    // The first test that applies gives the reason. The buffer test precedes the size queries,
    // which need a buffer.
    const ggml_tensor * g = e.gate;
    const ggml_tensor * u = e.up;
    if (alias_disabled) return kGateUpAliasDisabled;
    if (!g->buffer || g->buffer != u->buffer || !g->data || !u->data) return kGateUpDifferentBuffers;
    if (g->view_src || u->view_src) return kGateUpView;
    if (!ggml_is_contiguous(g) || !ggml_is_contiguous(u)) return kGateUpNotContiguous;
    // The packed tensor is one unbroken run of bytes, so up must begin exactly where gate ends: a
    // gate of 4096 bytes at offset 0 needs up at 4096, and even a small alignment gap forces a
    // copy.
    if (static_cast<const char *>(u->data) != static_cast<const char *>(g->data) + ggml_nbytes(g))
        return kGateUpNotAdjacent;
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(g->buffer);
    const size_t max_size = ggml_backend_buft_get_max_size(buft);
    const size_t size = ggml_backend_buffer_get_size(g->buffer);
    // With a maximum of 1,000,000 bytes, a buffer of 990,000 is refused although it would fit,
    // since 990,000 + 16,384 is over the limit.
    if (max_size < size + kMappingSlack) return kGateUpSplitMapping;
    // A back end that wants more room than the plain tensor size would run past the end of the up
    // bytes.
    if (ggml_backend_buft_get_alloc_size(buft, packed) != ggml_nbytes(packed)) return kGateUpPaddedStorage;
    return -1;
}

}  // namespace

// Joins the non-zero counts into text such as "gate/up is a view x3, up does not follow gate x1".
// When nothing was aliased, that text explains each block of the total.
void report_gate_up_packing(const char * name, size_t aliased, size_t total, size_t aliased_bytes,
                            const size_t (&reasons)[kGateUpReasonCount]) {
    std::string text;
    for (int i = 0; i < kGateUpReasonCount; ++i) {
        if (reasons[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::string(kReasonTexts[i]) + " x" + std::to_string(reasons[i]);
    }
    if (aliased == 0) {
        log_message(kLogInfo, "%s: gate+up packed by copying (%zu blocks; %s)", name, total, text.c_str());
        return;
    }
    log_message(kLogInfo, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", name, aliased, total,
                static_cast<double>(aliased_bytes) / 1048576.0, text.empty() ? "" : "; copied ", text.c_str());
}

// An error return undoes nothing: the context stays in `packed`, and the outputs already set for
// earlier entries keep pointing into it.
sornak_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                           const std::vector<GateUpEntry> & entries, PackedWeights * packed, const char * name) {
    if (!backend || hidden <= 0 || intermediate <= 0 || entries.empty() || !packed) {
        log_message(kLogError, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, hidden,
                    intermediate, entries.size());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    packed->ctx = ggml_init({1024 + ggml_tensor_overhead() * entries.size(), nullptr, true});
    if (!packed->ctx) {
        log_message(kLogError, "%s: pack_gate_up ggml_init failed", name);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry & e = entries[i];
        if (!e.gate || !e.up || !e.out) {
            log_message(kLogError, "%s: pack_gate_up entry %zu has null member", name, i);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // A tensor has one element type, so a pair of different types cannot share one.
        if (e.gate->type != e.up->type) {
            log_message(kLogError, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                        static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // Rows 0 to intermediate − 1 are the gate and the rest are up: hidden 1024 and
        // intermediate 4096 give 1024 × 8192.
        ggml_tensor * t = ggml_new_tensor_2d(packed->ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
        if (!t) {
            log_message(kLogError, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        // Catches sizes that disagree with the loaded weights. It also guarantees that the two
        // writes of a copy fill the tensor exactly: in F16 the example above is 8,388,608 +
        // 8,388,608 = 16,777,216 bytes.
        if (ggml_nbytes(t) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
            log_message(kLogError, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", name, i,
                        ggml_nbytes(t), ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        *e.out = t;
    }

    const bool alias_disabled = env_truthy("SORNAK_NO_GATE_UP_ALIAS");
    size_t reasons[kGateUpReasonCount] = {};
    size_t aliased = 0, aliased_bytes = 0;
    std::vector<size_t> copies;
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry & e = entries[i];
        ggml_tensor * t = *e.out;
        const int reason = copy_reason(alias_disabled, e, t);
        if (reason >= 0) {
            ++reasons[reason];
            copies.push_back(i);
            continue;
        }
        // Points the tensor at the gate's address in the source buffer without moving data. Having
        // data now, it is passed over by the allocation below.
        if (ggml_backend_tensor_alloc(e.gate->buffer, t, e.gate->data) != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "%s: pack_gate_up could not alias gate/up at block %zu", name, i);
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        ++aliased;
        aliased_bytes += ggml_nbytes(t);
    }
    // When each block is aliased there is nothing left to allocate; ggml would then return a null
    // buffer, which would be taken for a failure.
    if (!copies.empty()) {
        packed->buffer = ggml_backend_alloc_ctx_tensors(packed->ctx, backend);
        if (!packed->buffer) {
            log_message(kLogError, "%s: pack_gate_up backend buffer alloc failed", name);
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        // Marks the buffer as weights, which ggml's scheduler considers when it picks a back end
        // for an operation.
        ggml_backend_buffer_set_usage(packed->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<uint8_t> scratch;
        for (size_t i : copies) {
            const GateUpEntry & e = entries[i];
            const size_t gate_bytes = ggml_nbytes(e.gate), up_bytes = ggml_nbytes(e.up);
            // The scratch space only grows, so one vector serves the copies of differing sizes.
            scratch.resize(std::max({scratch.size(), gate_bytes, up_bytes}));
            // The bytes pass through host memory, since source and destination may belong to
            // different back ends.
            ggml_backend_tensor_get(e.gate, scratch.data(), 0, gate_bytes);
            ggml_backend_tensor_set(*e.out, scratch.data(), 0, gate_bytes);
            ggml_backend_tensor_get(e.up, scratch.data(), 0, up_bytes);
            // Up lands straight after the gate, the same layout an aliased tensor has.
            ggml_backend_tensor_set(*e.out, scratch.data(), gate_bytes, up_bytes);
        }
    }
    report_gate_up_packing(name, aliased, entries.size(), aliased_bytes, reasons);
    return SORNAK_STATUS_OK;
}

void free_packed_weights(PackedWeights * packed) {
    // A null record is accepted and ignored.
    if (packed) packed->reset();
}

}  // namespace sornak
