// Weight matrices in the layouts the CPU back end multiplies fastest: its repacking buffer type
// interleaves the rows of some quantised types (Q4_K, Q6_K, ...) for its tiled products. The
// layout is made once at load, from the stored weights.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

#include "model/weights.h"
#include "sornak.h"

namespace sornak {

// The CPU device's repacking buffer type, or null when its back end offers none.
ggml_backend_buffer_type_t cpu_repack_buffer_type(ggml_backend_dev_t cpu);

// Whether the CPU device multiplies a (in, out) matrix of `type` held in `repack` by F32 frames.
bool cpu_repack_takes(ggml_backend_dev_t cpu, ggml_backend_buffer_type_t repack, ggml_type type, int64_t in,
                      int64_t out);

// On a CPU primary: every matrix of `slots` the repacking buffer type takes gets a repacked copy,
// in a new context and buffer handed out through out_ctx / out_buffer (the caller owns them); its
// slot is pointed at the copy and the original's mapped pages are dropped. Null slots and matrices
// it does not take are left as they are. Nothing happens on another primary, without a repacking
// buffer type, or with SORNAK_NO_REPACK set.
sornak_status repack_for_cpu(const BackendSet * backends, const std::vector<ggml_tensor **> & slots,
                             const WeightStorage & storage, const char * name, ggml_context ** out_ctx,
                             ggml_backend_buffer_t * out_buffer);

}  // namespace sornak
