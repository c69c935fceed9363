// The encoder's products two ways: as the engine computes them without tiles (ggml's own product on
// the quantised matrices, the host BLAS on F32 copies of the F16 pointwise convolutions), and the
// tiled products (kernels/tiled_product.h) on tiled copies. One conformer block's eleven products of
// the parakeet 0.6B geometry (d 1024, d_ff 4096) as the Q4_K_M or the Q8_0 file stores them, as one
// graph per way, the two ways alternating; then each kind of matrix alone.
//
//   tiled_product_bench [--threads 15,4,1] [--rows 13,125,750] [--reps 7] [--types q4_k_m,q8_0]
//                       [--paths fastest|all|AVX2,AVX-VNNI,...]
//
// --paths runs the tiled products on each int8 path named (those the processor runs), so that a
// slower path can be measured on a processor that has a faster one.
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/backend_loader.h"
#include "backend/threads.h"
#include "core/cpu_features.h"
#include "graph/helpers.h"
#include "kernels/int8_kernels.h"
#include "kernels/tiled_matrix.h"
#include "support/tiny_lm.h"

namespace sornak {
namespace {

// Times matrix products on synthetic weights and prints milliseconds, GFLOP/s and the speed-up. A
// table of shapes drives everything: Weights fills one stored and one tiled matrix per shape with
// the same values, and Products turns chosen shapes into a scheduled graph over either set.
// alternate then runs two such graphs in turn and returns their medians. An index into the shape
// table is also the index into both weight lists, so the three must keep the same order. The
// weights are built once per file type and shared by all graphs, which are rebuilt for each path,
// thread count and row count.
struct Shape {
    int64_t k, n;
    ggml_type type;
};
// A block of the Q4_K_M file that keeps two of its matrices in Q6_K, as half the blocks do.
const std::vector<Shape> kQ4kmBlock = {
    {1024, 4096, GGML_TYPE_Q4_K}, {4096, 1024, GGML_TYPE_Q4_K}, {1024, 1024, GGML_TYPE_Q4_K},
    {1024, 1024, GGML_TYPE_Q4_K}, {1024, 1024, GGML_TYPE_Q6_K}, {1024, 1024, GGML_TYPE_Q4_K},
    {1024, 1024, GGML_TYPE_Q4_K}, {1024, 4096, GGML_TYPE_Q4_K}, {4096, 1024, GGML_TYPE_Q6_K},
    {1024, 2048, GGML_TYPE_F16},  {1024, 1024, GGML_TYPE_F16}};
// The same block in the Q8_0 file.
const std::vector<Shape> kQ8Block = {
    {1024, 4096, GGML_TYPE_Q8_0}, {4096, 1024, GGML_TYPE_Q8_0}, {1024, 1024, GGML_TYPE_Q8_0},
    {1024, 1024, GGML_TYPE_Q8_0}, {1024, 1024, GGML_TYPE_Q8_0}, {1024, 1024, GGML_TYPE_Q8_0},
    {1024, 1024, GGML_TYPE_Q8_0}, {1024, 4096, GGML_TYPE_Q8_0}, {4096, 1024, GGML_TYPE_Q8_0},
    {1024, 2048, GGML_TYPE_F16},  {1024, 1024, GGML_TYPE_F16}};

// The terminating zero counts as a separator too, so the last item is flushed before the loop
// ends. Empty items are dropped: "15,,4" gives 15 and 4, and an empty text gives an empty list.
std::vector<std::string> split(const char * s) {
    std::vector<std::string> out;
    std::string item;
    for (const char * p = s;; ++p) {
        if (*p == ',' || !*p) {
            if (!item.empty()) out.push_back(item);
            item.clear();
            if (!*p) break;
        } else {
            item += *p;
        }
    }
    return out;
}

// An item that does not start with a number becomes 0, as atoi has no error result.
std::vector<int> parse_list(const char * s) {
    std::vector<int> out;
    for (const std::string & item : split(s)) out.push_back(std::atoi(item.c_str()));
    return out;
}

// Expects the type from the shape table, not that of the stored tensor: an F16 matrix is stored as
// F32, which would fall through to the default and be tiled as Q4_K.
TiledFormat format_of(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:
            return TiledFormat::kF16;
        case GGML_TYPE_Q6_K:
            return TiledFormat::kQ6K;
        case GGML_TYPE_Q8_0:
            return TiledFormat::kQ8_0;
        default:
            return TiledFormat::kQ4K;
    }
}

// The stored matrices and their tiled copies, in CPU memory.
struct Weights {
    // The contexts hold only tensor headers and the buffers hold the data. Members are destroyed
    // in reverse order, so the buffers go before the contexts whose tensors point into them.
    ggml_context_ptr ctx, tiled_ctx;
    ggml_backend_buffer_ptr stored_buffer, tiled_buffer;
    std::vector<ggml_tensor *> stored, tiled;

    // Headers come first, then one allocation per context, then the values, because a tensor has
    // no data pointer until its context is allocated. The direct writes through data need the back
    // end's memory to be addressable by the host.
    Weights(const std::vector<Shape> & shapes, ggml_backend_t cpu) {
        // The last argument is no_alloc: the context has room for 64 headers and none for weights.
        ctx.reset(ggml_init({ggml_tensor_overhead() * 64, nullptr, true}));
        // F16 matrices are stored as the F32 copies the engine makes of them without tiles.
        for (const Shape & s : shapes)
            stored.push_back(ggml_new_tensor_2d(ctx.get(), s.type == GGML_TYPE_F16 ? GGML_TYPE_F32 : s.type, s.k, s.n));
        stored_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
        tiled_ctx.reset(ggml_init({ggml_tensor_overhead() * 64, nullptr, true}));
        for (const Shape & s : shapes) {
            const TiledFormat format = format_of(s.type);
            // A tiled matrix is a plain byte tensor with one tensor row per block of kTileRows
            // matrix rows. The division drops a remainder, so n must be a multiple of kTileRows.
            ggml_tensor * t = ggml_new_tensor_2d(tiled_ctx.get(), GGML_TYPE_I8,
                                                 static_cast<int64_t>(tiled_row_bytes(format, s.k)), s.n / kTileRows);
            // An I8 tensor's own type and sizes no longer tell the format, k or n, so they are
            // attached here; tiled_format reads the format back when the matrix is filled.
            mark_tiled(t, format, s.k, s.n);
            tiled.push_back(t);
        }
        tiled_buffer.reset(ggml_backend_alloc_ctx_tensors(tiled_ctx.get(), cpu));
        // The fixed seed gives the same weights in every run of the program.
        std::mt19937 rng(7);
        std::normal_distribution<float> normal(0.0f, 0.05f);
        for (size_t i = 0; i < stored.size(); ++i) {
            std::vector<float> v(static_cast<size_t>(ggml_nelements(stored[i])));
            for (float & x : v) x = normal(rng);
            const int64_t k = shapes[i].k, blocks = shapes[i].n / kTileRows;
            if (shapes[i].type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> half(v.size());
                for (size_t j = 0; j < v.size(); ++j) {
                    half[j] = ggml_fp32_to_fp16(v[j]);
                    // The F32 copy takes the value after its trip through F16, not the original,
                    // so that both ways multiply by identical numbers.
                    static_cast<float *>(stored[i]->data)[j] = ggml_fp16_to_fp32(half[j]);
                }
                tile_rows(TiledFormat::kF16, half.data(), k, 0, blocks, tiled[i]->data);
            } else {
                // Quantising comes before tiling because the tiled copy is made from the quantised
                // bytes; the two then differ in layout and not in rounding. The null argument
                // means no importance matrix.
                ggml_quantize_chunk(shapes[i].type, v.data(), stored[i]->data, 0, shapes[i].n, k, nullptr);
                tile_rows(tiled_format(tiled[i]), stored[i]->data, k, 0, blocks, tiled[i]->data);
            }
        }
    }
};

// Some of a block's products as one graph.
struct Products {
    ggml_context_ptr ctx;
    ggml_backend_sched_ptr sched;
    ggml_cgraph * graph = nullptr;
    double flop = 0;

    // The entries of which are positions in shapes and weights. The weights are referred to, not
    // copied, so they must outlive the graph.
    Products(const std::vector<Shape> & shapes, const std::vector<size_t> & which,
             const std::vector<ggml_tensor *> & weights, bool tiled, ggml_backend_t cpu, int64_t rows) {
        ctx.reset(ggml_init({ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true}));
        graph = ggml_new_graph(ctx.get());
        std::vector<ggml_tensor *> inputs;
        for (size_t i : which) {
            ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, shapes[i].k, rows);
            // Marked inputs are allocated up front at addresses that do not overlap, so all of
            // them can be filled before the graph runs.
            ggml_set_input(x);
            inputs.push_back(x);
            ggml_tensor * y =
                tiled ? linear(ctx.get(), weights[i], nullptr, x) : ggml_mul_mat(ctx.get(), weights[i], x);
            // The allocator does not reuse an output's memory, so no product's result is
            // overwritten by a later one.
            ggml_set_output(y);
            ggml_build_forward_expand(graph, y);
            // One multiplication and one addition per weight and input row: 1024 x 4096 at 125
            // rows is 2 * 1024 * 4096 * 125, about 1.05e9.
            flop += 2.0 * static_cast<double>(shapes[i].k * shapes[i].n * rows);
        }
        sched = test::make_scheduler(cpu);
        // Must come before the inputs are set, since the context was made without data and the
        // tensors get their memory here.
        if (!ggml_backend_sched_alloc_graph(sched.get(), graph)) std::abort();
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (ggml_tensor * x : inputs) {
            std::vector<float> v(static_cast<size_t>(ggml_nelements(x)));
            for (float & e : v) e = normal(rng);
            ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x));
        }
    }

    // The compute call returns only when the graph has finished, so the difference covers the
    // whole run; filling the inputs is left out.
    double run_ms() {
        const auto t0 = std::chrono::steady_clock::now();
        if (ggml_backend_sched_graph_compute(sched.get(), graph) != GGML_STATUS_SUCCESS) std::abort();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
};

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value; for an even
// count it returns the upper middle one, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median times of ways run in alternation, after one run each.
std::vector<double> alternate(std::vector<Products *> ways, int threads, int reps) {
    // The first run of each graph is not recorded, which keeps first-use costs out of the medians.
    for (Products * p : ways) {
        set_backend_threads(p->sched.get(), threads);
        p->run_ms();
    }
    std::vector<std::vector<double>> times(ways.size());
    // Taking turns within each repetition spreads slow changes, such as in clock speed, over all
    // ways instead of charging them to one. reps must be at least 1 for median.
    for (int r = 0; r < reps; ++r)
        for (size_t i = 0; i < ways.size(); ++i) times[i].push_back(ways[i]->run_ms());
    std::vector<double> out;
    for (const auto & t : times) out.push_back(median(t));
    return out;
}

// Labels anything but q8_0 as Q4_K_M, matching the choice of shape table in main; the two tests
// must change together.
const char * type_label(const std::string & types) { return types == "q8_0" ? "Q8_0" : "Q4_K_M"; }

// The match is exact, case included. An unknown name gives no value, and main reports it with the
// same message as a path the processor lacks.
std::optional<Int8Path> path_named(const std::string & name) {
    for (Int8Path p : kInt8Paths)
        if (name == int8_path_name(p)) return p;
    return std::nullopt;
}

}  // namespace
}  // namespace sornak

int main(int argc, char ** argv) {
    using namespace sornak;
    std::vector<int> threads = {hardware_threads(), 4, 1}, rows = {13, 125, 750};
    std::vector<std::string> types = {"q4_k_m", "q8_0"}, path_names = {"fastest"};
    int reps = 7;
    // Arguments are read in pairs, so a last option without a value is ignored, and an unknown
    // option is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads"))
            threads = parse_list(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rows"))
            rows = parse_list(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--reps"))
            reps = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--types"))
            types = split(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--paths"))
            path_names = split(argv[i + 1]);
    }
    if (!cpu_runs_avx2_kernels()) {
        std::printf("this CPU does not run the tiled product (AVX2, FMA, F16C)\n");
        return 0;
    }
    // Paths are kept in the order named and repeats are not removed: "fastest,all" measures the
    // fastest path twice.
    std::vector<Int8Path> paths;
    for (const std::string & name : path_names) {
        if (name == "fastest") {
            paths.push_back(int8_path());
        } else if (name == "all") {
            for (Int8Path p : kInt8Paths)
                if (cpu_runs_int8_path(p)) paths.push_back(p);
        } else if (const auto p = path_named(name); p && cpu_runs_int8_path(*p)) {
            paths.push_back(*p);
        } else {
            std::printf("int8 path %s: not run on this processor\n", name.c_str());
        }
    }
    std::printf("processor: %s\nint8 products: the %s path (the fastest here)\n", cpu_description().c_str(),
                int8_path_name(int8_path()));
    // The device lookup that follows finds only back ends registered by then, so loading has to
    // come first.
    load_backends();
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    const ggml_backend_ptr cpu(dev ? ggml_backend_dev_init(dev, nullptr) : nullptr);
    if (!cpu) return 1;
    for (const std::string & t : types) {
        const std::vector<Shape> & shapes = t == "q8_0" ? kQ8Block : kQ4kmBlock;
        const Weights w(shapes, cpu.get());
        std::vector<size_t> all(shapes.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        for (Int8Path path : paths) {
            // Has to be a named local: it then lasts to the end of this pass and covers both the
            // building and the running of the graphs below.
            const ScopedInt8Path scoped(path);
            for (int n : threads)
                for (int m : rows) {
                    // The row count is part of the input tensors' shape, so each count needs its
                    // own pair of graphs.
                    Products stored(shapes, all, w.stored, false, cpu.get(), m);
                    Products tiled(shapes, all, w.tiled, true, cpu.get(), m);
                    const std::vector<double> ms = alternate({&stored, &tiled}, n, reps);
                    // Operations per millisecond divided by 1e6 are GFLOP/s. The whole block at
                    // 125 rows is about 6.29e9 operations, so 10 ms would print as 629. The last
                    // figure is untiled time over tiled time, above 1 when tiling is faster.
                    std::printf(
                        "%s block, %s path, %d threads, %d rows: untiled %.2f ms (%.0f GFLOP/s), tiled %.2f ms "
                        "(%.0f GFLOP/s), %.2fx\n",
                        type_label(t), int8_path_name(path), n, m, ms[0], stored.flop / ms[0] / 1e6, ms[1],
                        tiled.flop / ms[1] / 1e6, ms[0] / ms[1]);
                    // Each kind of matrix alone, untiled and tiled alternating.
                    for (ggml_type kind : {GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
                        std::vector<size_t> which;
                        for (size_t i = 0; i < shapes.size(); ++i)
                            if (shapes[i].type == kind) which.push_back(i);
                        // Neither block holds all four kinds: the Q4_K_M one gives 7 Q4_K, 2 Q6_K
                        // and 2 F16 products, the Q8_0 one 9 Q8_0 and 2 F16. An absent kind would
                        // make an empty graph with a zero operation count.
                        if (which.empty()) continue;
                        Products s(shapes, which, w.stored, false, cpu.get(), m);
                        Products p(shapes, which, w.tiled, true, cpu.get(), m);
                        const std::vector<double> each = alternate({&s, &p}, n, reps);
                        std::printf("  %zu %s products: untiled %.2f ms (%.0f GFLOP/s), tiled %.2f ms (%.0f GFLOP/s)\n",
                                    which.size(), ggml_type_name(kind), each[0], s.flop / each[0] / 1e6, each[1],
                                    p.flop / each[1] / 1e6);
                    }
                }
        }
    }
    return 0;
}
