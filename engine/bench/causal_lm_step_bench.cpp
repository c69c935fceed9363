// Times one decode step of a decoder-only language model of a 0.6B-class geometry (28 layers,
// hidden 1024, 16 query and 8 key/value heads of 128, feed-forward 3072, 151,936 tokens; random
// Q8_0 matrices) as the batched decoder computes it: the whole-batch step graph on a back-end
// scheduler over a half-filled F16 cache. Beside it, ggml's matrix products alone on the same
// weights and the same columns, whose rate bounds the step on this machine.
// Usage: causal_lm_step_bench [threads] [batch] [layers]   (default: 8 1 28)
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "backend/backend_loader.h"
#include "backend/threads.h"
#include "graph/causal_lm.h"
#include "support/tiny_lm.h"

using namespace sornak;

namespace {

constexpr int kRepeats = 10;
constexpr int32_t kCacheRows = 1024, kWindow = 512;

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Best of kRepeats after one warm-up.
template <typename F>
double best_ms(F && run) {
    run();
    double best = 1e30;
    for (int i = 0; i < kRepeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, ms_since(t0));
    }
    return best;
}

// Every matrix of the model times `batch` columns, as one graph on the back end.
struct Matmuls {
    ggml_context_ptr ctx;
    ggml_backend_sched_ptr sched;
    ggml_cgraph * graph = nullptr;
    double operations = 0;

    Matmuls(const test::LmWeights & w, ggml_backend_t backend, int64_t batch) {
        ctx.reset(ggml_init({ggml_tensor_overhead() * 1024 + ggml_graph_overhead(), nullptr, true}));
        graph = ggml_new_graph(ctx.get());
        std::vector<ggml_tensor *> inputs;
        for (const auto & [name, t] : w.tensors) {
            if (t->ne[1] == 1 || t == w.embedding) continue;  // norms; the embedding is a row look-up
            ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, t->ne[0], batch);
            ggml_set_input(x);
            inputs.push_back(x);
            ggml_tensor * y = ggml_mul_mat(ctx.get(), t, x);
            ggml_set_output(y);
            ggml_build_forward_expand(graph, y);
            operations += 2.0 * static_cast<double>(t->ne[0]) * static_cast<double>(t->ne[1]) * batch;
        }
        sched = test::make_scheduler(backend);
        if (!ggml_backend_sched_alloc_graph(sched.get(), graph)) std::abort();
        for (ggml_tensor * x : inputs) {
            std::vector<float> v(static_cast<size_t>(ggml_nelements(x)), 0.01f);
            ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x));
        }
    }
};

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int32_t batch = argc > 2 ? std::atoi(argv[2]) : 1;
    test::LmShape s;
    s.hidden = 1024;
    s.n_head = 16;
    s.n_kv_head = 8;
    s.head_dim = 128;
    s.intermediate = 3072;
    s.n_layer = argc > 3 ? std::atoi(argv[3]) : 28;
    s.vocab = 151936;
    s.weight_type = GGML_TYPE_Q8_0;
    s.keep_host_values = false;
    if (threads < 1 || batch < 1 || s.n_layer < 1) {
        std::fprintf(stderr, "usage: causal_lm_step_bench [threads] [batch] [layers]\n");
        return 2;
    }

    load_backends();
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    const ggml_backend_ptr cpu(dev ? ggml_backend_dev_init(dev, nullptr) : nullptr);
    if (!cpu) {
        std::fprintf(stderr, "no CPU back end\n");
        return 1;
    }
    const test::LmWeights w(s, cpu.get());
    KvCache cache;
    if (!causal_lm::kv_init_batched(&cache, cpu.get(), kCacheRows, s.n_kv_head, s.head_dim, s.n_layer, batch, 1))
        return 1;

    // The step over a window of kWindow rows, the last of which it writes.
    const ggml_backend_sched_ptr sched = test::make_scheduler(cpu.get(), 8192);
    const test::LmStepGraph g = test::build_step_graph(w, cache, kWindow, batch);
    if (!g.graph || !ggml_backend_sched_alloc_graph(sched.get(), g.graph)) return 1;
    const auto b = static_cast<size_t>(batch);
    const std::vector<int32_t> tokens(b, 42), positions(b, kWindow - 1);
    const std::vector<int64_t> rows(b, kWindow - 1);
    const std::vector<ggml_fp16_t> mask(b * kWindow, ggml_fp32_to_fp16(0.0f));
    const std::vector<float> offsets(b * static_cast<size_t>(s.hidden), 0.0f);
    ggml_backend_tensor_set(g.offsets, offsets.data(), 0, ggml_nbytes(g.offsets));
    set_backend_threads(sched.get(), threads);
    const double step = best_ms([&] {
        ggml_backend_tensor_set(g.tokens, tokens.data(), 0, ggml_nbytes(g.tokens));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.write_index, rows.data(), 0, ggml_nbytes(g.write_index));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        if (ggml_backend_sched_graph_compute(sched.get(), g.graph) != GGML_STATUS_SUCCESS) std::abort();
        int32_t next[1];
        ggml_backend_tensor_get(g.next_token, next, 0, sizeof next);
    });

    Matmuls mm(w, cpu.get(), batch);
    set_backend_threads(mm.sched.get(), threads);
    const double products = best_ms([&] {
        if (ggml_backend_sched_graph_compute(mm.sched.get(), mm.graph) != GGML_STATUS_SUCCESS) std::abort();
    });
    std::printf("step, %d layers, batch %d, %d cached rows, %d threads: %.2f ms\n", s.n_layer, batch, kWindow, threads,
                step);
    std::printf("matrix products alone, same weights: %.2f ms (%.1f GFLOP/s)\n", products,
                mm.operations / (products * 1e6));
    std::printf("step / products: %.2f\n", step / products);
    causal_lm::kv_free(&cache);
    return 0;
}
