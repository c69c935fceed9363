/*
 * Runs graphs built elsewhere: the allocator places the graph's tensors in CPU memory, the inputs
 * are converted from floats to each tensor's type and uploaded, and the shared CPU back end
 * computes the graph. Results are read back afterwards, while the allocator still holds the
 * memory.
 */
#include "support/built_graph.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdint>

#include "support/backend.h"

namespace sornak::test {

ContextPtr graph_context(size_t bytes) {
    ggml_init_params p{bytes, nullptr, true};
    return ContextPtr(ggml_init(p));
}

BuiltGraph::BuiltGraph() : galloc_(ggml_gallocr_new(ggml_backend_cpu_buffer_type())) {}

BuiltGraph::~BuiltGraph() { ggml_gallocr_free(galloc_); }

bool BuiltGraph::run(ggml_cgraph * graph, const GraphInputs & inputs) {
    if (!ggml_gallocr_alloc_graph(galloc_, graph)) return false;
    // Each input must belong to the allocated graph and come with exactly as many values as the
    // tensor has elements, because the upload length is taken from the tensor.
    for (const auto & [t, values] : inputs) {
        if (t->type == GGML_TYPE_I32) {
            std::vector<int32_t> ids(values.begin(), values.end());
            ggml_backend_tensor_set(t, ids.data(), 0, ggml_nbytes(t));
        } else if (t->type == GGML_TYPE_I64) {
            std::vector<int64_t> ids(values.begin(), values.end());
            ggml_backend_tensor_set(t, ids.data(), 0, ggml_nbytes(t));
        } else if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(values.size());
            for (size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(values[i]);
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else if (ggml_is_quantized(t->type)) {
            std::vector<uint8_t> q(ggml_nbytes(t));
            // Quantises row by row with no importance matrix; the row length ne[0] must be a
            // multiple of the type's block size.
            ggml_quantize_chunk(t->type, values.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
            ggml_backend_tensor_set(t, q.data(), 0, q.size());
        } else {
            ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        }
    }
    return ggml_backend_graph_compute(cpu_backend(), graph) == GGML_STATUS_SUCCESS;
}

// Copies the bytes straight through without looking at strides, so the tensor must be contiguous.
// I32 values are exact as floats up to 2^24.
std::vector<float> read_floats(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    } else if (t->type == GGML_TYPE_I32) {
        std::vector<int32_t> ids(v.size());
        ggml_backend_tensor_get(t, ids.data(), 0, ggml_nbytes(t));
        std::copy(ids.begin(), ids.end(), v.begin());
    } else {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
        for (size_t i = 0; i < h.size(); ++i) v[i] = ggml_fp16_to_fp32(h[i]);
    }
    return v;
}

}  // namespace sornak::test
