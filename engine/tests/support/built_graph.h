// Computing a graph that a builder under test made in its own no-allocation context: allocation
// on the CPU back end, inputs uploaded from float values in the tensor's type, results read back
// as floats.
#pragma once

#include <ggml-alloc.h>
#include <ggml.h>

#include <memory>
#include <utility>
#include <vector>

namespace sornak::test {

struct ContextFree {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextFree>;

// A no-allocation context of 4 MiB for a builder.
ContextPtr graph_context();

class BuiltGraph {
  public:
    BuiltGraph();
    ~BuiltGraph();
    BuiltGraph(const BuiltGraph &) = delete;
    BuiltGraph & operator=(const BuiltGraph &) = delete;

    // Allocates the graph, uploads the inputs (I32, I64, F16 or F32) and computes; false on any
    // failure.
    bool run(ggml_cgraph * graph, const std::vector<std::pair<ggml_tensor *, std::vector<float>>> & inputs);

  private:
    ggml_gallocr_t galloc_;
};

// An F32, F16 or I32 tensor's values as floats.
std::vector<float> read_floats(const ggml_tensor * t);

}  // namespace sornak::test
