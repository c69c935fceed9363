/*
 * Gives graph tests one shared CPU back end and runs small graphs on it. Tensors are created in a
 * context that holds only metadata, so host data waits in a map until the graph has been
 * allocated, and is then converted and uploaded just before the computation. The usual order is to
 * create inputs, build the operations in the context, compute, then read. Since the back end is
 * shared by the whole process, its thread count is set again for each run.
 */
#include "support/backend.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <ggml-cpp.h>

#include "backend/backend_loader.h"
#include "backend/threads.h"

namespace sornak::test {

void register_test_backends() { sornak::load_backends(); }

ggml_backend_t cpu_backend() {
    // Initialised once, on the first call; if the initialiser throws, the static stays unset and
    // the next call tries again.
    static ggml_backend_ptr backend = [] {
        register_test_backends();
        ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (!dev) throw std::runtime_error("no CPU back end could be registered");
        return ggml_backend_ptr(ggml_backend_dev_init(dev, nullptr));
    }();
    return backend.get();
}

void set_cpu_threads(ggml_backend_t backend, int n_threads) { set_backend_thread_count(backend, n_threads); }

GraphRun::GraphRun(size_t max_nodes) {
    // Room for tensor headers and the graph only, as the context is opened with no_alloc. The
    // default 16384 nodes give 16384 * 2 + 1024 = 33792 headers, which leaves space for leaves and
    // views beside the nodes.
    const size_t mem = ggml_tensor_overhead() * (max_nodes * 2 + 1024) + ggml_graph_overhead_custom(max_nodes, false);
    ctx_ = ggml_init({mem, nullptr, true});
    if (!ctx_) throw std::runtime_error("ggml_init failed");
    graph_ = ggml_new_graph_custom(ctx_, max_nodes, false);
}

GraphRun::~GraphRun() {
    if (galloc_) ggml_gallocr_free(galloc_);
    ggml_free(ctx_);
}

ggml_tensor * GraphRun::input(ggml_type type, std::initializer_list<int64_t> shape, const std::vector<float> & data,
                              const char * name) {
    return input(type, std::vector<int64_t>(shape), data, name);
}

ggml_tensor * GraphRun::input(ggml_type type, const std::vector<int64_t> & shape, const std::vector<float> & data,
                              const char * name) {
    if (shape.empty() || shape.size() > 4) throw std::invalid_argument("input: 1 to 4 dimensions");
    // Unused dimensions stay 1, so a shape of {80, 300} becomes 80 x 300 x 1 x 1.
    int64_t ne[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < shape.size(); ++i) ne[i] = shape[i];
    ggml_tensor * t = ggml_new_tensor(ctx_, type, static_cast<int>(shape.size()), ne);
    // The input flag makes the graph allocator place these tensors at the start, at addresses that
    // do not overlap.
    ggml_set_input(t);
    if (name) ggml_set_name(t, name);
    if (!data.empty()) set(t, data);
    return t;
}

void GraphRun::set(ggml_tensor * t, const std::vector<float> & data) {
    if (static_cast<int64_t>(data.size()) != ggml_nelements(t))
        throw std::invalid_argument(std::string("set: wrong element count for ") + ggml_get_name(t));
    // Kept as floats whatever the tensor's type; a second call for the same tensor replaces the
    // first data.
    pending_[t] = data;
}

bool GraphRun::compute(std::initializer_list<ggml_tensor *> outputs, int n_threads) {
    return compute(std::vector<ggml_tensor *>(outputs), n_threads);
}

bool GraphRun::compute(const std::vector<ggml_tensor *> & outputs, int n_threads) {
    for (ggml_tensor * t : outputs) {
        if (!t) return false;
        // Without the output flag the allocator could reuse this tensor's memory for a later node,
        // and a read after the run would return other data.
        ggml_set_output(t);
        ggml_build_forward_expand(graph_, t);
    }
    return compute_graph(graph_, n_threads);
}

bool GraphRun::compute_graph(ggml_cgraph * graph, int n_threads) {
    ggml_backend_t backend = cpu_backend();
    if (!graph) return false;
    if (!galloc_) galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!ggml_gallocr_alloc_graph(galloc_, graph)) return false;
    // Uploading has to follow allocation, since a tensor has no buffer before it. The map is not
    // emptied, so a further run uploads the same data again.
    for (const auto & [t, data] : pending_) {
        if (!t->buffer) continue;  // not part of this graph
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, data.data(), 0, ggml_nbytes(t));
        } else if (t->type == GGML_TYPE_I32) {
            std::vector<int32_t> v(data.begin(), data.end());
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        } else if (t->type == GGML_TYPE_I64) {
            std::vector<int64_t> v(data.begin(), data.end());
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        } else {
            // F16 and quantised types take this path: the type's reference converter encodes all
            // elements in one call.
            std::vector<uint8_t> raw(ggml_nbytes(t));
            ggml_get_type_traits(t->type)->from_float_ref(data.data(), raw.data(), ggml_nelements(t));
            ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
        }
    }
    set_cpu_threads(backend, n_threads);
    return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
}

std::vector<float> GraphRun::read(const ggml_tensor * t) const {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    if (ggml_blck_size(t->type) != 1) throw std::invalid_argument("read: block types are not supported");
    size_t k = 0;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    // Addresses come from the byte strides, so a permuted view is read in its own
                    // logical order. An F32 tensor of 2 x 3 has strides 4 and 8; transposed it is
                    // 3 x 2 with strides 8 and 4, and its second element is read at byte 8.
                    const uint8_t * p = raw.data() + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                    float v = 0.0f;
                    if (t->type == GGML_TYPE_F32) {
                        std::memcpy(&v, p, sizeof v);
                    } else if (t->type == GGML_TYPE_I32) {
                        int32_t x;
                        std::memcpy(&x, p, sizeof x);
                        v = static_cast<float>(x);
                    } else {
                        ggml_get_type_traits(t->type)->to_float(p, &v, 1);
                    }
                    out[k++] = v;
                }
    return out;
}

std::vector<int64_t> numpy_shape(const ggml_tensor * t, int n_dims) {
    // ggml_n_dims drops trailing dimensions of 1: ne {80, 300, 1, 1} gives {300, 80}, while n_dims
    // = 3 gives {1, 300, 80}.
    const int n = n_dims > 0 ? n_dims : ggml_n_dims(t);
    std::vector<int64_t> s;
    for (int i = n - 1; i >= 0; --i) s.push_back(t->ne[i]);
    return s;
}

}  // namespace sornak::test
