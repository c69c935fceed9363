// One [hidden, 2 × intermediate] gate-then-up matrix per decoder layer, so that the feed-forward
// runs one product instead of two. Model files usually store each layer's up projection right
// after its gate projection, so the packed tensor is declared over those bytes; other layers are
// copied into a buffer of their own.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/allocated_tensors.h"
#include "sornak.h"

namespace sornak {

struct GateUpEntry {
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor ** out = nullptr;  // receives the packed tensor
};

// Owned by the model; the packed tensors may alias its weights, so it goes before them. The
// buffer holds the copied layers; it stays null when every layer is aliased.
using PackedWeights = AllocatedTensors;

// Why a layer was copied rather than aliased, in the order they are tested and reported.
enum GateUpCopyReason : int {
    kGateUpAliasDisabled,
    kGateUpDifferentBuffers,
    kGateUpView,
    kGateUpNotContiguous,
    kGateUpNotAdjacent,
    kGateUpSplitMapping,
    kGateUpPaddedStorage,
    kGateUpReasonCount,
};

// Points every entry's `out` at a packed tensor of the gate's type. Statuses: OK, GGUF_LOAD_ERROR
// (bad arguments or entries), OUT_OF_MEMORY, BACKEND_ERROR. `packed->ctx` is set as soon as it
// exists, so a failed call still leaves it to free_packed_weights.
sornak_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                           const std::vector<GateUpEntry> & entries, PackedWeights * packed, const char * name);

// The info line summing up a packing.
void report_gate_up_packing(const char * name, size_t aliased, size_t total, size_t aliased_bytes,
                            const size_t (&reasons)[kGateUpReasonCount]);

// Frees the buffer, then the context; safe on an empty record.
void free_packed_weights(PackedWeights * packed);

}  // namespace sornak
