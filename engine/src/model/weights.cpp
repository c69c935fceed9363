/*
 * Gives the tensors of a weight context their storage in two passes: tensors whose file bytes can
 * serve directly are bound over a mapping of the file, then whatever still lacks data gets one
 * buffer on the primary back end. map_file drives both and falls back from mapping to copying with
 * a reason that report logs. allocate recognises its work by the missing data pointer, so the
 * binding has to come first. store_weights then has load_tensor_data fill what is not mapped. The
 * WeightStorage object holds the mapping and both buffers until release.
 */
#include "model/weights.h"

#include <gguf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/device_select.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "core/switches.h"
#include "model/load_context.h"

namespace sornak {
namespace {

constexpr double kMiB = 1048576.0;

// Why the weights cannot be mapped for this load, or null when they may be.
const char * mapping_refusal(const sornak_model_load_params * params, ggml_backend_dev_t device) {
    if ((params && params->disable_mmap) || env_truthy("SORNAK_NO_MMAP")) return "memory mapping disabled";
    // Tested before the properties are read, because ggml_backend_dev_get_props needs a device.
    if (!device) return "device keeps weights in its own memory";
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    if (!props.caps.buffer_from_host_ptr || !props.caps.mmap_support) return "device keeps weights in its own memory";
    if (metal_lacks_simdgroup_mm(device)) return "device keeps weights in its own memory";
    return nullptr;
}

// A tensor whose stored bytes match its declaration, with their address inside the mapping.
// Alignment and allocation size can be checked only once the buffer exists.
struct Candidate {
    ggml_tensor * tensor;
    char * addr;
};

// What one placement did, for the report.
struct Placement {
    size_t mapped = 0;
    size_t mapped_bytes = 0;
    size_t converted = 0;   // not stored as-is, or needing another allocation size
    size_t misaligned = 0;  // stored as-is at an address the buffer cannot use
    const char * reason = nullptr;
};

void report(const char * name, const WeightStorage & storage, ggml_context * weights, const Placement & p) {
    // Counting by buffer identity keeps mapped tensors out of the copied totals.
    size_t copied = 0, copied_bytes = 0;
    if (storage.copied_buffer) {
        for (ggml_tensor * t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
            if (t->buffer != storage.copied_buffer) continue;
            ++copied;
            copied_bytes += ggml_nbytes(t);
        }
    }
    if (p.mapped == 0) {
        log_message(kLogInfo, "%s: weights copied: %.1f MiB in %s (%s)", name, copied_bytes / kMiB,
                    storage.copied_buffer ? ggml_backend_buffer_name(storage.copied_buffer) : "-", p.reason);
        return;
    }
    const char * mapped_in = ggml_backend_buffer_name(storage.mapped_buffer);
    if (copied == 0) {
        log_message(kLogInfo, "%s: weights memory-mapped: %.1f MiB in %s", name, p.mapped_bytes / kMiB, mapped_in);
        return;
    }
    // With a single cause the number of copied tensors already stands in the message, so counts
    // per cause are spelled out only when both occurred.
    char detail[96];
    if (p.converted && p.misaligned)
        std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file", p.converted,
                      p.misaligned);
    else
        std::snprintf(detail, sizeof detail, "%s", p.misaligned ? "misaligned in the file" : "converted at load");
    log_message(kLogInfo, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)", name,
                p.mapped_bytes / kMiB, mapped_in, copied, copied_bytes / kMiB, detail);
}

}  // namespace

void WeightStorage::release() {
    // The wrapping buffer goes before the mapping whose pages it points into. The nulled pointers
    // keep a later release, such as the destructor's, from freeing a buffer twice.
    buffer_free_contained(mapped_buffer);
    mapped_buffer = nullptr;
    buffer_free_contained(copied_buffer);
    copied_buffer = nullptr;
    mapping.unmap();
}

sornak_status WeightStorage::map_file(const LoadContext * ctx, const gguf_context * gguf, ggml_context * weights,
                                      const BackendSet * backends, const sornak_model_load_params * params,
                                      const char * name) {
    if (!ctx || !gguf || !weights || !backends || !backends->primary) return SORNAK_STATUS_INVALID_ARGUMENT;
    ggml_backend_dev_t device = ggml_backend_get_device(backends->primary);
    Placement p;
    p.reason = mapping_refusal(params, device);

    std::string why;
    // A refusal skips the attempt. A failed attempt sets the reason, which skips the binding below
    // and leaves the tensors to allocate.
    if (!p.reason && !mapping.map(ctx->path.c_str(), &why)) {
        log_message(kLogWarning, "%s: cannot memory-map %s (%s); copying weights instead", name, ctx->path.c_str(),
                    why.c_str());
        p.reason = "memory mapping failed";
    }

    if (!p.reason) {
        std::vector<Candidate> candidates;
        size_t largest = 0;
        const size_t data_offset = gguf_get_data_offset(gguf);
        // The lengths are unsigned, so a mapping shorter than the data offset would wrap in the
        // subtraction. In that case the loop does not run and the load falls back to copying.
        const bool has_data = mapping.length >= data_offset;
        const size_t data_length = has_data ? mapping.length - data_offset : 0;
        for (ggml_tensor * t = ggml_get_first_tensor(weights); has_data && t; t = ggml_get_next_tensor(weights, t)) {
            if (t->data || t->buffer || t->view_src) continue;
            const int64_t id = gguf_find_tensor(gguf, t->name);
            // A tensor the file does not hold is not counted as converted; it stays without data
            // here and allocate gives it memory.
            if (id < 0) continue;
            const size_t size = ggml_nbytes(t);
            const size_t offset = gguf_get_tensor_offset(gguf, id);
            const bool as_stored = t->type == gguf_get_tensor_type(gguf, id) &&
                                   size == gguf_get_tensor_size(gguf, id) && ggml_is_contiguous(t);
            // Comparing by subtraction avoids overflow in offset + size. With 1000 data bytes,
            // offset 900 and size 200, the 100 bytes left are too few and the tensor counts as
            // converted.
            if (as_stored && offset <= data_length && data_length - offset >= size) {
                candidates.push_back({t, static_cast<char *>(mapping.addr) + data_offset + offset});
                largest = std::max(largest, size);
            } else {
                ++p.converted;
            }
        }

        ggml_backend_buffer_t buffer = nullptr;
        // The whole mapping is wrapped, not just its data section, so that the candidates'
        // addresses lie inside the buffer. The largest candidate's size tells the device how big a
        // single tensor it has to bind.
        if (candidates.empty()) {
            mapping.unmap();
            p.reason = "no tensor is stored as-is in the file";
        } else if (!(buffer = ggml_backend_dev_buffer_from_host_ptr(device, mapping.addr, mapping.length, largest))) {
            log_message(kLogWarning, "%s: %s cannot wrap the memory-mapped file; copying weights instead", name,
                        device_name(device));
            mapping.unmap();
            p.reason = "device could not wrap the mapping";
        }

        if (buffer) {
            const size_t alignment = ggml_backend_buffer_get_alignment(buffer);
            for (const Candidate & c : candidates) {
                const size_t size = ggml_nbytes(c.tensor);
                // An address that leaves remainder 16 for an alignment of 32 cannot be bound; the
                // tensor stays without data and is copied instead.
                if (alignment > 1 && reinterpret_cast<uintptr_t>(c.addr) % alignment != 0) {
                    ++p.misaligned;
                } else if (ggml_backend_buffer_get_alloc_size(buffer, c.tensor) == size) {
                    if (ggml_backend_tensor_alloc(buffer, c.tensor, c.addr) != GGML_STATUS_SUCCESS) {
                        log_message(kLogError, "%s: %s rejected memory-mapped tensor \"%s\"", name, device_name(device),
                                    c.tensor->name);
                        // Tensors bound earlier in the loop may already refer to this buffer, so
                        // it is kept for release to free together with the mapping.
                        mapped_buffer = buffer;
                        return SORNAK_STATUS_BACKEND_ERROR;
                    }
                    ++p.mapped;
                    p.mapped_bytes += size;
                } else {
                    ++p.converted;
                }
            }
            if (p.mapped > 0) {
                ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
                mapped_buffer = buffer;
            } else {
                // No tensor was bound, so the buffer can go at once, again ahead of the pages it
                // wraps.
                buffer_free_contained(buffer);
                mapping.unmap();
                p.reason = p.misaligned ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
            }
        }
    }

    // Runs whether or not mapping worked, and takes the tensors left without data.
    const sornak_status st = allocate(weights, backends, name);
    if (st != SORNAK_STATUS_OK) return st;
    report(name, *this, weights, p);
    return SORNAK_STATUS_OK;
}

sornak_status WeightStorage::allocate(ggml_context * weights, const BackendSet * backends, const char * name) {
    if (!weights) return SORNAK_STATUS_INVALID_ARGUMENT;
    bool needed = false;
    // A fully mapped context ends here. Without this test, a null returned for a context with
    // nothing to place would be reported as out of memory.
    for (ggml_tensor * t = ggml_get_first_tensor(weights); t && !needed; t = ggml_get_next_tensor(weights, t))
        needed = !t->data && !t->view_src;
    if (!needed) return SORNAK_STATUS_OK;
    // There is one pointer for copied weights, so a second allocation would lose the first buffer.
    if (copied_buffer || !backends || !backends->primary) {
        log_message(kLogError, "%s: weight storage already allocated or no primary backend", name);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, backends->primary);
    if (!buffer) {
        log_message(kLogError, "%s: ggml_backend_alloc_ctx_tensors failed", name);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    copied_buffer = buffer;
    return SORNAK_STATUS_OK;
}

sornak_status store_weights(const LoadContext * ctx, const gguf_context * gguf, ggml_context * weights,
                            const BackendSet * backends, const sornak_model_load_params * params, const char * name,
                            WeightStorage * storage) {
    if (!storage) return SORNAK_STATUS_INVALID_ARGUMENT;
    const sornak_status st = storage->map_file(ctx, gguf, weights, backends, params, name);
    if (st != SORNAK_STATUS_OK) return st;
    return load_tensor_data(ctx, gguf, weights, name, storage);
}

}  // namespace sornak
