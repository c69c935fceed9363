// A small decoder-only language model with random weights for the causal-LM tests and benchmark:
// its weights on a back end (with their host values for numpy references), a batched KV cache,
// and the step graph of a whole batch (embedding, blocks, final norm, head, arg-max) built on a
// back-end scheduler.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "graph/causal_lm.h"

namespace sornak::test {

struct LmShape {
    int64_t hidden = 32;
    int32_t n_head = 4;
    int32_t n_kv_head = 2;
    int32_t head_dim = 8;
    int64_t intermediate = 48;
    int32_t n_layer = 1;
    int64_t vocab = 24;
    bool qk_norm = true;
    bool ffn_scale = false;
    ggml_type weight_type = GGML_TYPE_F32;  // of the matrices; norms stay F32
    float scale = 0.5f;                     // matrix values in ±scale / sqrt(fan-in) × 2
    uint64_t seed = 2024;
    bool keep_host_values = true;  // off for large models
    // When given (one entry per token, vocab ≤ hidden): designed weights under which the model
    // answers token t with successor[t] whatever came before. The blocks add nothing, the
    // embedding is one-hot and the head reads the predecessor.
    std::vector<int32_t> successor;
};

class LmWeights {
  public:
    LmWeights(const LmShape & shape, ggml_backend_t backend);
    LmWeights(const LmWeights &) = delete;
    LmWeights & operator=(const LmWeights &) = delete;

    LmShape shape;
    LmHparams hp;
    std::vector<LmBlockWeights> blocks;
    ggml_tensor * embedding = nullptr;  // [hidden, vocab]
    ggml_tensor * out_norm = nullptr;   // [hidden]
    ggml_tensor * head = nullptr;       // [hidden, vocab]
    // Values as stored (rounded to the type), keyed "<layer>.<field>" and "embedding", "out_norm",
    // "head"; each in ggml order, so a numpy array of the reversed shape.
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, ggml_tensor *> tensors;

  private:
    void set(const std::string & name, std::vector<float> v);
    void design_successors();

    ggml_context_ptr ctx_;
    ggml_backend_buffer_ptr buffer_;
};

// A back-end scheduler over one back end (and the CPU when that is not it) for graphs of up to
// `nodes` nodes.
ggml_backend_sched_ptr make_scheduler(ggml_backend_t backend, size_t nodes = 4096);

// The whole-batch step graph: tokens → embedding (+ a per-sequence offset) → blocks → norm →
// head → arg-max, attending to n_kv rows of a batched cache (n_seq = B).
struct LmStepGraph {
    ggml_context_ptr ctx;
    ggml_cgraph * graph = nullptr;
    ggml_tensor * tokens = nullptr;       // I32 [B]
    ggml_tensor * positions = nullptr;    // I32 [B]
    ggml_tensor * write_index = nullptr;  // I64 [B]
    ggml_tensor * mask = nullptr;         // F16 [n_kv, B]
    ggml_tensor * offsets = nullptr;      // F32 [hidden, B], added to the embeddings
    ggml_tensor * next_token = nullptr;   // I32 [B]
    ggml_tensor * logits = nullptr;       // F32 [vocab, B]
};

// Builds the step graph; null graph when a builder fails.
LmStepGraph build_step_graph(const LmWeights & w, const KvCache & cache, int32_t n_kv, int32_t b);

// The prompt of one sequence through block_prefill at rows 0 … T − 1, computed on `sched`; returns
// the arg-max after the prompt's last token, or -1 on failure.
int32_t prefill_sequence(const LmWeights & w, const KvCache & cache, ggml_backend_sched_t sched,
                         const std::vector<int32_t> & prompt, const std::vector<float> & offset, int32_t seq,
                         bool flash, int threads = 2);

}  // namespace sornak::test
