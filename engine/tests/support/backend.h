// The CPU back end for graph tests, and a small harness that builds a graph in a no-allocation
// context, allocates it on that back end, uploads inputs, computes and reads results back.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace sornak::test {

// Makes sure a CPU device is registered (the one place that loads back-end modules for tests).
void register_test_backends();

// A process-wide CPU back end, created on first use and kept until exit.
ggml_backend_t cpu_backend();

// Sets a CPU back end's thread count through the registry's proc-address look-up.
void set_cpu_threads(ggml_backend_t backend, int n_threads);

// One graph on the CPU back end. Tensors made with `input` carry host data that is uploaded after
// allocation (F32 data converted to the tensor's type); everything else is built by the code
// under test in `ctx()`.
class GraphRun {
  public:
    explicit GraphRun(size_t max_nodes = 16384);
    ~GraphRun();
    GraphRun(const GraphRun &) = delete;
    GraphRun & operator=(const GraphRun &) = delete;

    ggml_context * ctx() const { return ctx_; }
    ggml_cgraph * graph() const { return graph_; }

    // A new input tensor; shape in ggml order (ne0 first). Data, when given, must match its size.
    ggml_tensor * input(ggml_type type, std::initializer_list<int64_t> shape, const std::vector<float> & data = {},
                        const char * name = nullptr);
    ggml_tensor * input(ggml_type type, const std::vector<int64_t> & shape, const std::vector<float> & data = {},
                        const char * name = nullptr);
    // Gives an existing input tensor its data.
    void set(ggml_tensor * t, const std::vector<float> & data);

    // Marks the tensors as outputs, expands them into the graph, allocates, uploads (inputs the
    // graph does not use are skipped) and computes. Returns false when allocation or computation
    // fails.
    bool compute(std::initializer_list<ggml_tensor *> outputs, int n_threads = 4);
    bool compute(const std::vector<ggml_tensor *> & outputs, int n_threads = 4);
    // The same for a graph the code under test built in ctx() (its cache writes included).
    bool compute_graph(ggml_cgraph * graph, int n_threads = 4);

    // A computed tensor as floats, in ggml order (contiguous layout of its shape).
    std::vector<float> read(const ggml_tensor * t) const;

  private:
    ggml_context * ctx_ = nullptr;
    ggml_cgraph * graph_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
    std::map<ggml_tensor *, std::vector<float>> pending_;
};

// ggml order shape → numpy shape (reversed), for Array records: the first `n_dims` dimensions, or
// up to the last one that is not 1 when n_dims is 0.
std::vector<int64_t> numpy_shape(const ggml_tensor * t, int n_dims = 0);

}  // namespace sornak::test
