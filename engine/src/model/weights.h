// Giving a model's weight tensors storage: tensors stored in the file exactly as the model
// declares them are bound over a read-only mapping of the file when the primary device can use
// host memory; every other tensor is allocated in one buffer on the primary back end and read
// (converted where needed) from the file. Also the other weight helpers of the load hooks.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/allocated_tensors.h"
#include "sornak.h"

struct gguf_context;

namespace sornak {

struct LoadContext;
struct BackendSet;

// A read-only shared mapping of a whole file (null, 0 when none). Unmaps with itself.
struct MappedFile {
    void * addr = nullptr;
    size_t length = 0;

    MappedFile() = default;
    ~MappedFile() { unmap(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile & operator=(const MappedFile &) = delete;

    // Replaces any previous mapping. On failure the reason ("open failed", "fstat failed", "not a
    // non-empty regular file", "mmap failed", the system's text appended to the system failures)
    // goes to `reason` when given.
    bool map(const char * path, std::string * reason);
    void unmap();
};

// One model's weight storage; the model owns it and releases it when destroyed.
struct WeightStorage {
    MappedFile mapping;
    ggml_backend_buffer_t mapped_buffer = nullptr;  // wraps the mapping
    ggml_backend_buffer_t copied_buffer = nullptr;  // every tensor that is not mapped

    WeightStorage() = default;
    ~WeightStorage() { release(); }
    WeightStorage(const WeightStorage &) = delete;
    WeightStorage & operator=(const WeightStorage &) = delete;

    bool is_mapped(const ggml_tensor * t) const { return t && mapped_buffer && t->buffer == mapped_buffer; }

    // Drops the resident pages that lie wholly inside a mapped tensor's bytes, for a tensor the
    // model no longer reads (a promoted source): the file keeps them and a later read brings them
    // back. Does nothing for a tensor that is not mapped.
    void evict(const ggml_tensor * t) const;

    // Frees both buffers (contained), then unmaps.
    void release();

    // Maps what can be used as stored, allocates the rest, and logs where the weights went.
    // INVALID_ARGUMENT without metadata, weight context or primary back end; 8 when the device
    // refuses a mapped tensor; allocate's statuses. A mapping that cannot be made or used is no
    // error: the weights are copied and the report says why.
    sornak_status map_file(const LoadContext * ctx, const gguf_context * gguf, ggml_context * weights,
                           const BackendSet * backends, const sornak_model_load_params * params, const char * name);

    // Allocates every tensor of the context that has neither data nor a view source in one buffer
    // on the primary back end. 8 for a second allocation or no primary, 7 when allocation fails.
    sornak_status allocate(ggml_context * weights, const BackendSet * backends, const char * name);
};

// map_file, then load_tensor_data.
sornak_status store_weights(const LoadContext * ctx, const gguf_context * gguf, ggml_context * weights,
                            const BackendSet * backends, const sornak_model_load_params * params, const char * name,
                            WeightStorage * storage);

// Reads every tensor of the context that is not mapped from the file at ctx->path. A tensor the
// context declares with another type or size than the file stores is converted when the file
// holds F32, F16 or BF16 values of the same count and ggml can produce the declared type from
// floats; otherwise the load is refused with GGUF_LOAD_ERROR naming the tensor.
sornak_status load_tensor_data(const LoadContext * ctx, const gguf_context * gguf, ggml_context * weights,
                               const char * name, WeightStorage * storage);

// The words of promote_to_f32's messages: "<name>: <buffer> promotion buffer alloc failed",
// "<name>: no <trait> to_float trait — skipping <skipped> promotion", "<name>: promoted N <done>".
struct PromotionTexts {
    const char * name;
    const char * buffer;
    const char * trait;
    const char * skipped;
    const char * done;
};

using PromotionEntry = std::pair<ggml_tensor **, ggml_tensor *>;  // (slot, source)

// F32 copies of the entries' sources (of `source_type`, or F32) in a new context and buffer on
// `backend`, handed out through `out`; each entry's slot is pointed at its copy. Without entries nothing happens; when
// ggml cannot widen the type the sources stay in use (warning, OK). OUT_OF_MEMORY when the copies cannot be made.
sornak_status promote_to_f32(ggml_backend_t backend, ggml_type source_type, const std::vector<PromotionEntry> & entries,
                             const PromotionTexts & texts, AllocatedTensors * out);

// On a CPU primary: F32 copies of F16 pointwise-convolution weights, in a new context and buffer
// handed out through `out`; each entry's slot is pointed at its copy. On any other primary, or with no entries, nothing
// happens.
sornak_status promote_pointwise_conv_f32(const BackendSet * backends, const std::vector<PromotionEntry> & entries,
                                         const char * name, AllocatedTensors * out);

// Outcomes of read_f32_tensor.
enum ReadF32Result : int {
    kReadF32Ok = 0,
    kReadF32Absent = 1,  // not in the file (no message)
    kReadF32NotF32 = 2,
    kReadF32BadSize = 3,
    kReadF32ReadError = 4,
};

// Reads an F32 tensor of the file into host memory; expected_count 0 accepts any count. The
// output is emptied first and stays empty on failure.
int read_f32_tensor(const gguf_context * gguf, const LoadContext * ctx, const char * tensor, uint64_t expected_count,
                    const char * name, std::vector<float> * out);

// The tensor when it exists with one of the allowed types and the expected dimensions (1 to 4
// given; the rest must be 1); otherwise null after one message.
ggml_tensor * check_tensor(ggml_context * weights, const char * tensor, const int32_t * allowed_types,
                           uint64_t n_allowed_types, const int64_t * expected_ne, uint64_t n_expected_ne,
                           const char * name);

}  // namespace sornak
