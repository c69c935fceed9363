// The encoder's large matrix products (one conformer block of the 0.6B geometry: d 1024, d_ff
// 4096) at 10 s and 60 s of audio, four ways on the same thread count:
//   ggml        the engine's own path: ggml's product on Q4_K weights on the CPU back end, and
//               the pointwise convolutions in F32 through the host BLAS product;
//   u8s8        oneDNN's int8 matmul on its own threads, on weights requantised once from the
//               Q4_K values (one scale per output channel), the activations quantised per row on
//               each call (timed with the product);
//   u8s8/split  the same split by output channels into one single-threaded product per thread,
//               as a ggml operation would run it;
//   f32         oneDNN's F32 matmul on the dequantised weights, the reference.
// Prints the median (and best) milliseconds of each product, each way, interleaved, the sum of a
// block with its speed-up over ggml, and each way's error against the F32 product.
// Usage: GOMP_SPINCOUNT=20000 gemm_library_bench [--threads 8,4] [--frames 125,750] [--reps 7]
// (libgomp's idle workers otherwise spin long enough to slow the next way down).
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/backend_loader.h"
#include "kernels/host_gemm.h"
#include "parakeet/encoder_work.h"

namespace {

using dnnl::memory;

struct Product {
    const char * name;
    int64_t k, n;
    int per_block;   // how often a block computes it
    bool positions;  // multiplies the position table rather than the frames
    bool pointwise;  // the engine keeps it in F32
};

const Product kBlock[] = {
    {"ff.linear1 1024>4096", 1024, 4096, 2, false, false}, {"ff.linear2 4096>1024", 4096, 1024, 2, false, false},
    {"attn.q/k/v/out", 1024, 1024, 4, false, false},       {"attn.linear_pos", 1024, 1024, 1, true, false},
    {"conv.pointwise1", 1024, 2048, 1, false, true},       {"conv.pointwise2", 1024, 1024, 1, false, true},
};

std::vector<int> parse_list(const char * text) {
    std::vector<int> out;
    for (const char * p = text; *p;) {
        out.push_back(std::atoi(p));
        const char * comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double best(const std::vector<double> & v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

double relative_error(const std::vector<float> & y, const std::vector<float> & ref) {
    double num = 0, den = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double d = static_cast<double>(y[i]) - ref[i];
        num += d * d;
        den += static_cast<double>(ref[i]) * ref[i];
    }
    return den > 0 ? std::sqrt(num / den) : 0;
}

template <typename F>
double seconds(F && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One weight matrix (n rows of k), in every form the ways use.
struct Weight {
    int64_t k = 0, n = 0;
    std::vector<float> f32;  // the Q4_K values, dequantised
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    ggml_tensor * ggml = nullptr;  // Q4_K, or F32 for a pointwise convolution
    std::vector<int8_t> s8;        // symmetric int8 up to `limit`, one scale per output channel
    std::vector<float> scales;

    Weight(const Product & p, ggml_backend_t cpu, int limit, std::mt19937 & rng) : k(p.k), n(p.n) {
        std::uniform_real_distribution<float> value(-1.0f / std::sqrt(float(k)), 1.0f / std::sqrt(float(k)));
        std::vector<float> drawn(static_cast<size_t>(k * n));
        for (float & v : drawn) v = value(rng);
        std::vector<uint8_t> q4(ggml_row_size(GGML_TYPE_Q4_K, k) * static_cast<size_t>(n));
        ggml_quantize_chunk(GGML_TYPE_Q4_K, drawn.data(), q4.data(), 0, n, k, nullptr);
        f32.resize(drawn.size());
        ggml_get_type_traits(GGML_TYPE_Q4_K)->to_float(q4.data(), f32.data(), k * n);

        ctx.reset(ggml_init({ggml_tensor_overhead(), nullptr, true}));
        ggml = ggml_new_tensor_2d(ctx.get(), p.pointwise ? GGML_TYPE_F32 : GGML_TYPE_Q4_K, k, n);
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
        if (p.pointwise)
            ggml_backend_tensor_set(ggml, f32.data(), 0, ggml_nbytes(ggml));
        else
            ggml_backend_tensor_set(ggml, q4.data(), 0, q4.size());

        s8.resize(f32.size());
        scales.resize(static_cast<size_t>(n));
        for (int64_t r = 0; r < n; ++r) {
            const float * row = f32.data() + r * k;
            float amax = 0;
            for (int64_t i = 0; i < k; ++i) amax = std::max(amax, std::fabs(row[i]));
            const float s = amax > 0 ? amax / float(limit) : 1.0f;
            scales[static_cast<size_t>(r)] = s;
            for (int64_t i = 0; i < k; ++i)
                s8[static_cast<size_t>(r * k + i)] = static_cast<int8_t>(std::nearbyint(row[i] / s));
        }
    }
};

// Each timed sample runs a product this many times: one graph computation starts and joins the
// back end's threads, which the encoder's single graph does once for all its products.
constexpr int kRepeat = 4;

// ggml's product (or the host BLAS one for an F32 pointwise weight) of one weight and m rows.
struct GgmlProduct {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    ggml_cgraph * graph = nullptr;
    ggml_tensor *x = nullptr, *y = nullptr;

    GgmlProduct(Weight & w, int64_t m, ggml_backend_t cpu) {
        ctx.reset(ggml_init({(kRepeat + 8) * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
        x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, w.k, m);
        graph = ggml_new_graph(ctx.get());
        for (int i = 0; i < kRepeat; ++i) {
            y = sornak::host_gemm_applies(w.ggml, x) ? sornak::host_gemm(ctx.get(), w.ggml, x)
                                                     : ggml_mul_mat(ctx.get(), w.ggml, x);
            ggml_build_forward_expand(graph, y);
        }
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
    }
};

// How oneDNN multiplies: F32, or int8 with dynamic activation scales, one per row, the activations
// shifted to unsigned by a zero point of 128 (its signed int8 activations on this kind of CPU took
// two to five times as long). The library takes one activation scale per call, and a fused
// multiplication of the output rows sends it to its reference kernel (a thousand times slower),
// so each slice scales its own output rows afterwards.
enum class Kind { kF32, kU8S8 };

// Without the VNNI dot products the int8 kernels add pairs of u8*s8 products in 16 bits, which
// saturate unless the weights keep to 7 bits.
int weight_limit() {
    const auto isa = dnnl::get_effective_cpu_isa();
    return isa == dnnl::cpu_isa::avx2_vnni || isa == dnnl::cpu_isa::avx2_vnni_2 ||
                   isa >= dnnl::cpu_isa::avx512_core_vnni
               ? 127
               : 63;
}

// One oneDNN matmul: m rows times the weight's output channels [n0, n1), into those columns of a
// row-major m-by-n result.
class DnnlSlice {
  public:
    DnnlSlice(const Weight & w, int64_t n0, int64_t n1, int64_t m, Kind kind, dnnl::engine & eng)
        : m_(m), n_(w.n), n0_(n0), n1_(n1), stream_(eng) {
        const int64_t k = w.k, cols = n1 - n0;
        const auto f32 = memory::data_type::f32, s8 = memory::data_type::s8;
        const bool int8 = kind == Kind::kU8S8;
        const memory::desc src_md({m, k}, int8 ? memory::data_type::u8 : f32, memory::format_tag::ab);
        const memory::desc wei_any({k, cols}, int8 ? s8 : f32, memory::format_tag::any);
        const memory::desc dst_md({m, cols}, f32, memory::dims{w.n, 1});
        dnnl::primitive_attr attr;
        if (int8) {
            attr.set_scales_mask(DNNL_ARG_WEIGHTS, 1 << 1);
            attr.set_zero_points_mask(DNNL_ARG_SRC, 0);
        }
        const dnnl::matmul::primitive_desc pd(eng, src_md, wei_any, dst_md, attr);
        prim_ = dnnl::matmul(pd);
        impl_ = pd.impl_info_str();

        // The weights, (k, cols) seen through their rows of k, reordered once to the kernel's layout.
        const memory::desc wei_plain({k, cols}, int8 ? s8 : f32, memory::format_tag::ba);
        memory plain(wei_plain, eng,
                     int8 ? static_cast<void *>(const_cast<int8_t *>(w.s8.data() + n0 * k))
                          : static_cast<void *>(const_cast<float *>(w.f32.data() + n0 * k)));
        memory weights(pd.weights_desc(), eng);
        dnnl::reorder(plain, weights).execute(stream_, plain, weights);
        stream_.wait();
        src_ = memory(src_md, eng, nullptr);
        dst_ = memory(dst_md, eng, nullptr);
        args_ = {{DNNL_ARG_SRC, src_}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst_}};
        if (int8) {
            const memory wei_scales({{cols}, f32, memory::format_tag::a}, eng);
            std::memcpy(wei_scales.get_data_handle(), w.scales.data() + n0, static_cast<size_t>(cols) * sizeof(float));
            const memory zero({{1}, memory::data_type::s32, memory::format_tag::a}, eng);
            *static_cast<int32_t *>(zero.get_data_handle()) = 128;
            args_[DNNL_ARG_ATTR_SCALES | DNNL_ARG_WEIGHTS] = wei_scales;
            args_[DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_SRC] = zero;
        }
    }

    void run(void * src, const float * row_scales, float * y) {
        src_.set_data_handle(src);
        dst_.set_data_handle(y + n0_);
        prim_.execute(stream_, args_);
        stream_.wait();
        if (!row_scales) return;
        for (int64_t r = 0; r < m_; ++r)
            for (float *p = y + r * n_ + n0_, *end = y + r * n_ + n1_; p < end; ++p) *p *= row_scales[r];
    }

    const std::string & impl() const { return impl_; }

  private:
    int64_t m_, n_, n0_, n1_;
    dnnl::stream stream_;
    dnnl::matmul prim_;
    std::string impl_;
    memory src_, dst_;
    std::unordered_map<int, memory> args_;
};

// oneDNN's matmul of m rows against one weight, either on the library's own threads or, as a
// ggml operation would run it, split by output channels into one single-threaded product per
// thread.
class DnnlProduct {
  public:
    DnnlProduct(const Weight & w, int64_t m, Kind kind, int split, dnnl::engine & eng) : kind_(kind), m_(m), k_(w.k) {
        // Slices of whole 64-channel blocks.
        const int64_t blocks = (w.n + 63) / 64, per = (blocks + split - 1) / split;
        for (int i = 0; i < split; ++i) {
            const int64_t n0 = std::min(w.n, i * per * 64), n1 = std::min(w.n, (i + 1) * per * 64);
            if (n0 < n1) slices_.push_back(std::make_unique<DnnlSlice>(w, n0, n1, m, kind, eng));
        }
        if (kind == Kind::kU8S8) {
            quantised_.resize(static_cast<size_t>(m * w.k));
            row_scales_.resize(static_cast<size_t>(m));
        }
    }

    // y (m by n) = x (m by k) times the weights.
    void run(const float * x, float * y) {
        const int n = static_cast<int>(slices_.size());
        void * src = const_cast<float *>(x);
        float * scales = nullptr;
        if (kind_ == Kind::kU8S8) {
            quantise(x, n);
            src = quantised_.data();
            scales = row_scales_.data();
        }
        if (n == 1) {
            slices_[0]->run(src, scales, y);
            return;
        }
#pragma omp parallel for schedule(static, 1) num_threads(n)
        for (int i = 0; i < n; ++i) slices_[static_cast<size_t>(i)]->run(src, scales, y);
    }

    const std::string & impl() const { return slices_.front()->impl(); }

  private:
    void quantise(const float * x, int split) {
        const int64_t k = k_;
#pragma omp parallel for schedule(static) num_threads(split > 1 ? split : omp_get_max_threads())
        for (int64_t r = 0; r < m_; ++r) {
            const float * row = x + r * k;
            float amax = 0;
            for (int64_t i = 0; i < k; ++i) amax = std::max(amax, std::fabs(row[i]));
            const float s = amax > 0 ? amax / 127.0f : 1.0f, inv = 1.0f / s;
            row_scales_[static_cast<size_t>(r)] = s;
            uint8_t * q = quantised_.data() + r * k;
            for (int64_t i = 0; i < k; ++i)
                q[i] = static_cast<uint8_t>(static_cast<int>(std::nearbyint(row[i] * inv)) + 128);
        }
    }

    Kind kind_;
    int64_t m_, k_;
    std::vector<std::unique_ptr<DnnlSlice>> slices_;
    std::vector<uint8_t> quantised_;
    std::vector<float> row_scales_;
};

// libgomp's workers spin for a while after a parallel region; that must not fall on the next
// way's time.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

ggml_backend_t cpu_backend() {
    sornak::load_backends();
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

void set_threads(ggml_backend_t cpu, int n) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
    auto set = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set) set(cpu, n);
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<int> threads{8, 4}, frame_counts{125, 750};
    int reps = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--threads")
            threads = parse_list(argv[i + 1]);
        else if (opt == "--frames")
            frame_counts = parse_list(argv[i + 1]);
        else if (opt == "--reps")
            reps = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: gemm_library_bench [--threads 8,4] [--frames 125,750] [--reps 7]\n");
            return 2;
        }
    }
    ggml_backend_ptr cpu(cpu_backend());
    if (!cpu) {
        std::fprintf(stderr, "no CPU back end\n");
        return 1;
    }
    dnnl::engine eng(dnnl::engine::kind::cpu, 0);
    sornak::bench::EncoderGeometry geo;
    geo.att_left = geo.att_right = 256;  // the engine's attention window on the 0.6B model

    std::mt19937 rng(11);
    const int limit = weight_limit();
    std::vector<std::unique_ptr<Weight>> weights;
    for (const Product & p : kBlock) weights.push_back(std::make_unique<Weight>(p, cpu.get(), limit, rng));
    std::printf("oneDNN %d.%d, int8 weights to +-%d\n", DNNL_VERSION_MAJOR, DNNL_VERSION_MINOR, limit);

    // The ways, in the order each round runs them; the F32 product is the reference.
    const char * const names[] = {"ggml", "u8s8", "u8s8/split", "f32"};
    constexpr int kWays = 4, kF32 = 3;
    double load[3] = {};
    for (int t : frame_counts) {
        for (int th : threads) {
            set_threads(cpu.get(), th);
            omp_set_num_threads(th);
            getloadavg(load, 3);
            std::printf("T %d (%.0f s of audio), %d threads, load average %.1f\n", t, t * 0.08, th, load[0]);
            double sum[kWays] = {}, sum_best[kWays] = {};
            for (size_t pi = 0; pi < std::size(kBlock); ++pi) {
                const Product & p = kBlock[pi];
                Weight & w = *weights[pi];
                const int64_t m = p.positions ? geo.position_rows(t) : t;
                std::vector<float> x(static_cast<size_t>(m * p.k));
                std::uniform_real_distribution<float> value(-1.0f, 1.0f);
                for (float & v : x) v = value(rng);
                GgmlProduct g(w, m, cpu.get());
                ggml_backend_tensor_set(g.x, x.data(), 0, x.size() * sizeof(float));
                DnnlProduct u8s8(w, m, Kind::kU8S8, 1, eng), split(w, m, Kind::kU8S8, th, eng),
                    f32(w, m, Kind::kF32, 1, eng);
                DnnlProduct * dnnl_ways[kWays] = {nullptr, &u8s8, &split, &f32};
                std::vector<std::vector<float>> y(kWays, std::vector<float>(static_cast<size_t>(m * p.n)));

                std::vector<double> times[kWays];
                for (int r = 0; r <= reps; ++r) {  // the first round warms up
                    for (int v = 0; v < kWays; ++v) {
                        settle();
                        const double sec = seconds([&] {
                            if (dnnl_ways[v])
                                for (int i = 0; i < kRepeat; ++i) dnnl_ways[v]->run(x.data(), y[v].data());
                            else
                                ggml_backend_graph_compute(cpu.get(), g.graph);
                        });
                        if (r > 0) times[v].push_back(sec / kRepeat);
                    }
                }
                ggml_backend_tensor_get(g.y, y[0].data(), 0, y[0].size() * sizeof(float));
                std::printf("  %-22s m %4lld x%d", p.name, static_cast<long long>(m), p.per_block);
                for (int v = 0; v < kWays; ++v) {
                    const double ms = 1e3 * median(times[v]), ms_best = 1e3 * best(times[v]);
                    sum[v] += p.per_block * ms;
                    sum_best[v] += p.per_block * ms_best;
                    std::printf("  %s %6.2f (%6.2f) ms", names[v], ms, ms_best);
                }
                std::printf("  error ggml %.1e u8s8 %.1e split %.1e  (%s)\n", relative_error(y[0], y[kF32]),
                            relative_error(y[1], y[kF32]), relative_error(y[2], y[kF32]), u8s8.impl().c_str());
            }
            getloadavg(load, 3);
            std::printf("  block sum, median (best):");
            for (int v = 0; v < kWays; ++v)
                std::printf(" %s %.1f (%.1f) ms %.2fx (%.2fx)", names[v], sum[v], sum_best[v], sum[0] / sum[v],
                            sum_best[0] / sum_best[v]);
            std::printf("; load average %.1f\n", load[0]);
            std::fflush(stdout);
        }
    }
    return 0;
}
