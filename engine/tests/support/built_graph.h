// Runs a graph that the code under test built in its own no-allocation context: allocated on the
// CPU back end, inputs uploaded (converted to each tensor's type), computed, results read back.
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

// A no-allocation context for graph builders.
ContextPtr graph_context(size_t bytes = size_t{4} << 20);

using GraphInputs = std::vector<std::pair<ggml_tensor *, std::vector<float>>>;

// One allocator: the graph's tensors stay readable until the next run or the object's end.
class BuiltGraph {
  public:
    BuiltGraph();
    ~BuiltGraph();
    BuiltGraph(const BuiltGraph &) = delete;
    BuiltGraph & operator=(const BuiltGraph &) = delete;

    // False when allocation or computation fails. Inputs of I32, I64, F16, F32 or a quantised
    // type (the values quantised).
    bool run(ggml_cgraph * graph, const GraphInputs & inputs);

  private:
    ggml_gallocr_t galloc_;
};

// A tensor of F32, F16 or I32 as floats (any buffer).
std::vector<float> read_floats(const ggml_tensor * t);

}  // namespace sornak::test
