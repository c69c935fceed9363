/*
 * Moves and frees a ggml context together with its buffer; a move empties the source, so only one
 * object frees the pair.
 */
#include "backend/allocated_tensors.h"

#include <utility>

#include "backend/teardown.h"

namespace sornak {

AllocatedTensors::AllocatedTensors(AllocatedTensors && other) noexcept
    : ctx(std::exchange(other.ctx, nullptr)), buffer(std::exchange(other.buffer, nullptr)) {}

AllocatedTensors & AllocatedTensors::operator=(AllocatedTensors && other) noexcept {
    if (this != &other) {
        // The pair held so far must go first, or overwriting the pointers would leak it.
        reset();
        ctx = std::exchange(other.ctx, nullptr);
        buffer = std::exchange(other.buffer, nullptr);
    }
    return *this;
}

void AllocatedTensors::reset() {
    buffer_free_contained(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

}  // namespace sornak
