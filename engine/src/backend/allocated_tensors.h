// Tensors made in a ggml context of their own and allocated in one back-end buffer, owned as a
// pair: the buffer goes first (contained), then the context that describes its tensors.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

namespace sornak {

struct AllocatedTensors {
    ggml_context * ctx = nullptr;            // the tensors' headers
    ggml_backend_buffer_t buffer = nullptr;  // their data; may stay null while ctx is set

    AllocatedTensors() = default;
    ~AllocatedTensors() { reset(); }
    AllocatedTensors(const AllocatedTensors &) = delete;
    AllocatedTensors & operator=(const AllocatedTensors &) = delete;
    AllocatedTensors(AllocatedTensors && other) noexcept;
    AllocatedTensors & operator=(AllocatedTensors && other) noexcept;

    // Frees the buffer, then the context, and empties both; nothing for an empty pair.
    void reset();
};

}  // namespace sornak
