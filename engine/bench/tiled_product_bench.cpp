// The encoder's products two ways: as the engine computes them without tiles (ggml's own product on
// the Q4_K matrices, the host BLAS on F32 copies of the F16 pointwise convolutions), and the tiled
// products (graph/tiled_product.h) on tiled copies. One conformer block's eleven products of the
// parakeet 0.6B geometry (d 1024, d_ff 4096), as one graph per way, the two ways alternating.
//
//   tiled_product_bench [--threads 15,4,1] [--rows 13,125,750] [--reps 7]
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/backend_loader.h"
#include "backend/threads.h"
#include "core/cpu_features.h"
#include "graph/helpers.h"
#include "graph/int8_kernels.h"
#include "graph/host_gemm.h"
#include "graph/tiled_matrix.h"
#include "support/tiny_lm.h"

namespace sornak {
namespace {

struct Shape {
    int64_t k, n;
    ggml_type type;
};
// A block of the Q4_K_M file that keeps two of its matrices in Q6_K, as half the blocks do.
const Shape kBlock[] = {{1024, 4096, GGML_TYPE_Q4_K}, {4096, 1024, GGML_TYPE_Q4_K}, {1024, 1024, GGML_TYPE_Q4_K},
                        {1024, 1024, GGML_TYPE_Q4_K}, {1024, 1024, GGML_TYPE_Q6_K}, {1024, 1024, GGML_TYPE_Q4_K},
                        {1024, 1024, GGML_TYPE_Q4_K}, {1024, 4096, GGML_TYPE_Q4_K}, {4096, 1024, GGML_TYPE_Q6_K},
                        {1024, 2048, GGML_TYPE_F16},  {1024, 1024, GGML_TYPE_F16}};

std::vector<int> parse_list(const char * s) {
    std::vector<int> out;
    for (const char * p = s; *p;) {
        out.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (!p) break;
        ++p;
    }
    return out;
}

// The stored matrices and their tiled copies, in CPU memory.
struct Weights {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr stored_buffer, tiled_buffer;
    std::vector<ggml_tensor *> stored, tiled;

    explicit Weights(ggml_backend_t cpu) {
        ctx.reset(ggml_init({ggml_tensor_overhead() * 64, nullptr, true}));
        // F16 matrices are stored as the F32 copies the engine makes of them without tiles.
        for (const Shape & s : kBlock)
            stored.push_back(ggml_new_tensor_2d(ctx.get(), s.type == GGML_TYPE_F16 ? GGML_TYPE_F32 : s.type, s.k, s.n));
        stored_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
        ggml_context_ptr tiled_ctx(ggml_init({ggml_tensor_overhead() * 64, nullptr, true}));
        for (const Shape & s : kBlock) {
            const TiledFormat format = s.type == GGML_TYPE_F16    ? TiledFormat::kF16
                                       : s.type == GGML_TYPE_Q6_K ? TiledFormat::kQ6K
                                                                  : TiledFormat::kQ4K;
            ggml_tensor * t = ggml_new_tensor_2d(tiled_ctx.get(), GGML_TYPE_I8,
                                                 static_cast<int64_t>(tiled_row_bytes(format, s.k)), s.n / kTileRows);
            mark_tiled(t, format, s.k, s.n);
            tiled.push_back(t);
        }
        tiled_buffer.reset(ggml_backend_alloc_ctx_tensors(tiled_ctx.get(), cpu));
        tiled_ctx_ = std::move(tiled_ctx);
        std::mt19937 rng(7);
        std::normal_distribution<float> normal(0.0f, 0.05f);
        for (size_t i = 0; i < stored.size(); ++i) {
            std::vector<float> v(static_cast<size_t>(ggml_nelements(stored[i])));
            for (float & x : v) x = normal(rng);
            const int64_t k = kBlock[i].k, blocks = kBlock[i].n / kTileRows;
            if (kBlock[i].type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> half(v.size());
                for (size_t j = 0; j < v.size(); ++j) {
                    half[j] = ggml_fp32_to_fp16(v[j]);
                    static_cast<float *>(stored[i]->data)[j] = ggml_fp16_to_fp32(half[j]);
                }
                tile_rows(TiledFormat::kF16, half.data(), k, 0, blocks, tiled[i]->data);
            } else {
                ggml_quantize_chunk(kBlock[i].type, v.data(), stored[i]->data, 0, kBlock[i].n, k, nullptr);
                tile_rows(tiled_format(tiled[i]), stored[i]->data, k, 0, blocks, tiled[i]->data);
            }
        }
    }

  private:
    ggml_context_ptr tiled_ctx_;
};

// One way's nine products as a graph.
struct Products {
    ggml_context_ptr ctx;
    ggml_backend_sched_ptr sched;
    ggml_cgraph * graph = nullptr;

    Products(const std::vector<ggml_tensor *> & weights, bool tiled, ggml_backend_t cpu, int64_t rows) {
        ctx.reset(ggml_init({ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true}));
        graph = ggml_new_graph(ctx.get());
        std::vector<ggml_tensor *> inputs;
        for (size_t i = 0; i < weights.size(); ++i) {
            ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kBlock[i].k, rows);
            ggml_set_input(x);
            inputs.push_back(x);
            ggml_tensor * y =
                tiled ? linear(ctx.get(), weights[i], nullptr, x) : ggml_mul_mat(ctx.get(), weights[i], x);
            ggml_set_output(y);
            ggml_build_forward_expand(graph, y);
        }
        sched = test::make_scheduler(cpu);
        if (!ggml_backend_sched_alloc_graph(sched.get(), graph)) std::abort();
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (ggml_tensor * x : inputs) {
            std::vector<float> v(static_cast<size_t>(ggml_nelements(x)));
            for (float & e : v) e = normal(rng);
            ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x));
        }
    }

    double run_ms() {
        const auto t0 = std::chrono::steady_clock::now();
        if (ggml_backend_sched_graph_compute(sched.get(), graph) != GGML_STATUS_SUCCESS) std::abort();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace
}  // namespace sornak

int main(int argc, char ** argv) {
    using namespace sornak;
    std::vector<int> threads = {hardware_threads(), 4, 1}, rows = {13, 125, 750};
    int reps = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads"))
            threads = parse_list(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rows"))
            rows = parse_list(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--reps"))
            reps = std::atoi(argv[i + 1]);
    }
    if (!cpu_runs_avx2_kernels()) {
        std::printf("this CPU does not run the tiled product (AVX2, FMA, F16C)\n");
        return 0;
    }
    std::printf("processor: %s\nint8 products: the %s path\n", cpu_description().c_str(), int8_path_name(int8_path()));
    load_backends();
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    const ggml_backend_ptr cpu(dev ? ggml_backend_dev_init(dev, nullptr) : nullptr);
    if (!cpu) return 1;
    Weights w(cpu.get());
    double flop_per_row = 0;
    for (const Shape & s : kBlock) flop_per_row += 2.0 * static_cast<double>(s.k * s.n);
    for (int t : threads) {
        for (int m : rows) {
            Products stored(w.stored, false, cpu.get(), m), tiled(w.tiled, true, cpu.get(), m);
            set_backend_threads(stored.sched.get(), t);
            set_backend_threads(tiled.sched.get(), t);
            stored.run_ms();
            tiled.run_ms();
            std::vector<double> a, b;
            for (int r = 0; r < reps; ++r) {
                a.push_back(stored.run_ms());
                b.push_back(tiled.run_ms());
            }
            const double ma = median(a), mb = median(b), gflop = flop_per_row * m / 1e9;
            std::printf("%d threads, %d rows: untiled %.2f ms (%.0f GFLOP/s), tiled %.2f ms (%.0f GFLOP/s), %.2fx\n", t,
                        m, ma, gflop / ma * 1e3, mb, gflop / mb * 1e3, ma / mb);
        }
    }
    return 0;
}
