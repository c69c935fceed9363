/*
 * Times the encoder's weight-matrix products by themselves on a ggml CPU back end, with the
 * weights held in plain memory or in ggml's repacked layout. Loading lists the matrices from the
 * file's metadata, gives each a tensor in one of two buffers, and copies the weights in from a
 * mapped file. A timed pass then runs one graph of independent products over random inputs; the
 * graph is kept and rebuilt only when the frame or position count changes. The operation count
 * uses the same shapes, so dividing it by the seconds gives a rate. The back end stays the
 * caller's and is used in each pass.
 */
#include "parakeet/matmul_rate.h"

#include <ggml-cpp.h>
#include <gguf.h>

#include <chrono>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "model/weights.h"

namespace sornak::bench {
namespace {

// The encoder's weight matrices, in the order a pass meets them.
const char * const kBlockMatrices[] = {"ff1.linear1.weight",     "ff1.linear2.weight",     "attn.linear_q.weight",
                                       "attn.linear_k.weight",   "attn.linear_v.weight",   "attn.linear_pos.weight",
                                       "attn.linear_out.weight", "conv.pointwise1.weight", "conv.pointwise2.weight",
                                       "ff2.linear1.weight",     "ff2.linear2.weight"};

// `stored` is the type in the file, `computed` the type multiplied with; they differ only for F16
// pointwise kernels. The tensor belongs to one of the two weight contexts in State.
struct Matrix {
    std::string name;
    ggml_type stored = GGML_TYPE_F32, computed = GGML_TYPE_F32;
    int64_t in = 0, out = 0;  // ne0, ne1 of the product's weight
    size_t file_offset = 0;
    bool positions = false;  // multiplies the position table
    ggml_tensor * tensor = nullptr;
};

bool is_pointwise(const std::string & name) { return name.find(".conv.pointwise") != std::string::npos; }

// The 2-D weight of a product: the pointwise kernels (1, in, out) drop their unit dimension.
bool describe(const gguf_context * g, int64_t id, const ggml_context * meta, Matrix * m) {
    // The caller must have set the name already. `meta` holds shapes and types without data, and
    // the cast is there only because ggml's lookup takes a non-const context.
    const ggml_tensor * t = ggml_get_tensor(const_cast<ggml_context *>(meta), m->name.c_str());
    if (!t) return false;
    m->stored = t->type;
    m->file_offset = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id);
    const bool pointwise = is_pointwise(m->name);
    // A (1, 1024, 2048) kernel becomes in 1024, out 2048, the order ggml_mul_mat needs: the
    // weight's ne0 must equal the input's.
    m->in = pointwise ? t->ne[1] : t->ne[0];
    m->out = pointwise ? t->ne[2] : t->ne[1];
    // F16 pointwise kernels are multiplied as F32, so load widens them while copying.
    m->computed = pointwise && t->type == GGML_TYPE_F16 ? GGML_TYPE_F32 : t->type;
    m->positions = m->name.find(".attn.linear_pos.") != std::string::npos;
    // Rejects shapes that the two dimensions do not fully describe, such as a pointwise kernel
    // whose first dimension is not 1.
    return ggml_nelements(t) == m->in * m->out;
}

ggml_backend_dev_t cpu_device(ggml_backend_t cpu) { return ggml_backend_get_device(cpu); }

ggml_backend_buffer_type_t repack_buffer_type(ggml_backend_t cpu) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu_device(cpu));
    // The function is looked up through the registry by name, and a back end without it simply
    // offers no repacking.
    auto get = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (!get) return nullptr;
    // The list ends with a null entry. The type is recognised by its name, as the list carries no
    // other mark.
    for (ggml_backend_buffer_type_t * b = get(cpu_device(cpu)); b && *b; ++b) {
        if (std::string(ggml_backend_buft_name(*b)).find("REPACK") != std::string::npos) return *b;
    }
    return nullptr;
}

// Whether the CPU device multiplies with a weight of this kind held in `buft`.
bool takes(ggml_backend_t cpu, ggml_backend_buffer_type_t buft, const Matrix & m) {
    ggml_init_params params{4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    // The support check looks at the buffer type the weight lives in, so an empty buffer of that
    // type stands behind the tensor; no weight memory is needed.
    ggml_backend_buffer_ptr probe(ggml_backend_buft_alloc_buffer(buft, 0));
    if (!ctx || !probe) return false;
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), m.computed, m.in, m.out);
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, m.in, 16);
    w->buffer = probe.get();
    const bool ok = ggml_backend_dev_supports_op(cpu_device(cpu), ggml_mul_mat(ctx.get(), w, x));
    // The tensor must not keep pointing at the probe, which is released before the context.
    w->buffer = nullptr;
    return ok;
}

// ggml announces every repacked tensor on its log; while the matrices load only its warnings and
// errors pass.
class QuietGgmlLog {
  public:
    QuietGgmlLog() {
        // The old callback has to be saved before the new one is set; the other way round the
        // filter would store itself and call itself without end.
        ggml_log_get(&previous_, &previous_data_);
        ggml_log_set(&filter, this);
    }
    // Also runs on load's early returns, so the process-wide log callback is put back on failure
    // too.
    ~QuietGgmlLog() { ggml_log_set(previous_, previous_data_); }
    // A copy would restore the callback a second time, possibly over one set since.
    QuietGgmlLog(const QuietGgmlLog &) = delete;
    QuietGgmlLog & operator=(const QuietGgmlLog &) = delete;

  private:
    static void filter(ggml_log_level level, const char * text, void * data) {
        auto * self = static_cast<QuietGgmlLog *>(data);
        if ((level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) && self->previous_)
            self->previous_(level, text, self->previous_data_);
    }
    ggml_log_callback previous_ = nullptr;
    void * previous_data_ = nullptr;
};

// Without the registry entry the thread count stays as it was, and no error is raised.
void set_threads(ggml_backend_t cpu, int n) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu_device(cpu));
    auto set = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set) set(cpu, n);
}

}  // namespace

// The weights live as long as the object, while the graph part is replaced by each build. Buffers
// are declared after the contexts whose tensors use them, so they are released first.
struct EncoderMatmuls::State {
    ggml_backend_t cpu = nullptr;
    std::vector<Matrix> matrices;
    ggml_context_ptr plain_ctx, repack_ctx;
    ggml_backend_buffer_ptr plain_buffer, repack_buffer;
    int repacked = 0;
    // The graph of the last frame count.
    int64_t frames = -1, positions = -1;
    ggml_context_ptr graph_ctx, input_ctx;
    ggml_backend_buffer_ptr input_buffer, output_buffer;
    ggml_cgraph * graph = nullptr;

    bool build(int64_t t, int64_t p);
};

bool EncoderMatmuls::State::build(int64_t t, int64_t p) {
    graph = nullptr;
    // Forgetting the counts up front means a build that fails halfway leaves -1, which no valid
    // request matches, so the next pass builds again instead of running a partial graph.
    frames = positions = -1;
    graph_ctx.reset();
    input_ctx.reset();
    input_buffer.reset();
    output_buffer.reset();

    const size_t n = matrices.size();
    // Eight slots suffice because inputs are shared by shape: the products need only the model
    // width, the feed-forward width, the subsampling output and the position table.
    ggml_init_params in_params{8 * ggml_tensor_overhead(), nullptr, true};
    // The graph size limits nodes and leaves alike. There are n products as nodes, and n weights
    // plus the few inputs as leaves, which the spare 64 covers.
    ggml_init_params graph_params{(n + 8) * ggml_tensor_overhead() + ggml_graph_overhead_custom(n + 64, false), nullptr,
                                  true};
    input_ctx.reset(ggml_init(in_params));
    graph_ctx.reset(ggml_init(graph_params));
    if (!input_ctx || !graph_ctx) return false;

    // One frame matrix per input width (and one for the position table), shared by the products.
    std::map<std::pair<int64_t, int64_t>, ggml_tensor *> inputs;
    std::vector<ggml_tensor *> outputs;
    size_t largest = 0;
    graph = ggml_new_graph_custom(graph_ctx.get(), n + 64, false);
    for (const Matrix & m : matrices) {
        const int64_t cols = m.positions ? p : t;
        // The reference points into the map, so the first matrix of a shape creates the input and
        // later ones find it.
        ggml_tensor *& x = inputs[{m.in, cols}];
        if (!x) x = ggml_new_tensor_2d(input_ctx.get(), GGML_TYPE_F32, m.in, cols);
        ggml_tensor * y = ggml_mul_mat(graph_ctx.get(), m.tensor, x);
        outputs.push_back(y);
        largest = std::max(largest, ggml_nbytes(y));
        ggml_build_forward_expand(graph, y);
    }
    input_buffer.reset(ggml_backend_alloc_ctx_tensors(input_ctx.get(), cpu));
    // The products run one after another and none reads another's result, so they share one place.
    output_buffer.reset(ggml_backend_alloc_buffer(cpu, largest + 4096));
    if (!input_buffer || !output_buffer) return false;
    for (ggml_tensor * y : outputs) {
        // Every result is placed at the buffer's base, which is sized for the largest. Each
        // product overwrites the one before, so only the time of a pass means anything, not its
        // outputs.
        if (ggml_backend_tensor_alloc(output_buffer.get(), y, ggml_backend_buffer_get_base(output_buffer.get())) !=
            GGML_STATUS_SUCCESS)
            return false;
    }
    // The fixed seed gives the same inputs each time a shape is built, so runs stay comparable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (auto & [shape, x] : inputs) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(x)));
        for (float & e : v) e = value(rng);
        ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x));
    }
    // Recorded last, once the graph can really run; pass_seconds takes a match as permission to
    // reuse it.
    frames = t;
    positions = p;
    return true;
}

EncoderMatmuls::EncoderMatmuls(std::unique_ptr<State> state) : s_(std::move(state)) {}
EncoderMatmuls::~EncoderMatmuls() = default;

std::unique_ptr<EncoderMatmuls> EncoderMatmuls::load(const std::string & path, ggml_backend_t cpu, Layout layout,
                                                     std::string * error) {
    auto s = std::make_unique<State>();
    s->cpu = cpu;
    ggml_context * meta_raw = nullptr;
    gguf_init_params params{true, &meta_raw};
    const gguf_context_ptr g(gguf_init_from_file(path.c_str(), params));
    const ggml_context_ptr meta(meta_raw);
    if (!g) {
        *error = "cannot read " + path + " as GGUF";
        return nullptr;
    }
    // Adds nothing and returns false when the tensor is absent or has an unexpected shape; each
    // caller decides whether that matters.
    auto add = [&](const std::string & name) {
        const int64_t id = gguf_find_tensor(g.get(), name.c_str());
        Matrix m;
        m.name = name;
        if (id < 0 || !describe(g.get(), id, meta.get(), &m)) return false;
        s->matrices.push_back(m);
        return true;
    };
    // The result is ignored, so a file without this matrix still loads.
    add("enc.pre_encode.out.weight");
    for (int block = 0;; ++block) {
        const std::string prefix = "enc.blocks." + std::to_string(block) + ".";
        // The number of blocks is found by probing: the first block without its first matrix ends
        // the list. Once a block has begun, all its matrices are required. A 24-block file gives 1
        // + 24 * 11 = 265 matrices.
        if (gguf_find_tensor(g.get(), (prefix + kBlockMatrices[0]).c_str()) < 0) break;
        for (const char * m : kBlockMatrices) {
            if (!add(prefix + m)) {
                *error = "no usable tensor " + prefix + m;
                return nullptr;
            }
        }
    }
    // The projection alone makes one matrix, so fewer than two means no block was found.
    if (s->matrices.size() < 2) {
        *error = "no encoder matrices in " + path;
        return nullptr;
    }

    ggml_backend_buffer_type_t repack = nullptr;
    if (layout == Layout::kRepacked) {
        repack = repack_buffer_type(cpu);
        if (!repack) {
            *error = "the CPU back end offers no repacking buffer type";
            return nullptr;
        }
    }
    // Each context has room for every matrix, because how they split between the two is known only
    // after the loop.
    ggml_init_params wparams{(s->matrices.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    s->plain_ctx.reset(ggml_init(wparams));
    s->repack_ctx.reset(ggml_init(wparams));
    for (Matrix & m : s->matrices) {
        // Decided matrix by matrix: a type or shape the repacked kernels do not take falls back to
        // plain memory, and `repacked` tells how many did not.
        const bool on_repack = repack && takes(cpu, repack, m);
        m.tensor = ggml_new_tensor_2d(on_repack ? s->repack_ctx.get() : s->plain_ctx.get(), m.computed, m.in, m.out);
        ggml_set_name(m.tensor, m.name.c_str());
        s->repacked += on_repack ? 1 : 0;
    }
    // An empty context is skipped, so a null buffer in the check below means a failed allocation.
    if (s->repacked < static_cast<int>(s->matrices.size()))
        s->plain_buffer.reset(ggml_backend_alloc_ctx_tensors(s->plain_ctx.get(), cpu));
    if (s->repacked > 0) s->repack_buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(s->repack_ctx.get(), repack));
    if ((s->repacked < static_cast<int>(s->matrices.size()) && !s->plain_buffer) ||
        (s->repacked > 0 && !s->repack_buffer)) {
        *error = "cannot allocate the encoder matrices";
        return nullptr;
    }

    MappedFile file;
    std::string reason;
    if (!file.map(path.c_str(), &reason)) {
        *error = "cannot map " + path + ": " + reason;
        return nullptr;
    }
    std::vector<float> widened;
    const QuietGgmlLog quiet;
    for (const Matrix & m : s->matrices) {
        const char * src = static_cast<const char *>(file.addr) + m.file_offset;
        const size_t stored_bytes = ggml_row_size(m.stored, m.in) * static_cast<size_t>(m.out);
        // Checked before the bytes are touched, as reading past the mapping would crash the
        // process on a truncated file.
        if (m.file_offset + stored_bytes > file.length) {
            *error = "tensor " + m.name + " runs past the end of the file";
            return nullptr;
        }
        if (m.stored == m.computed) {
            // The whole matrix goes over in one call from offset 0, since a repacking buffer
            // rearranges the rows inside that call.
            ggml_backend_tensor_set(m.tensor, src, 0, stored_bytes);
        } else {
            // The vector is reused between matrices. A 1024 x 2048 kernel takes 4 MiB as F16 and 8
            // MiB widened.
            widened.resize(static_cast<size_t>(m.in * m.out));
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(src), widened.data(),
                                  static_cast<int64_t>(widened.size()));
            ggml_backend_tensor_set(m.tensor, widened.data(), 0, widened.size() * sizeof(float));
        }
    }
    return std::unique_ptr<EncoderMatmuls>(new EncoderMatmuls(std::move(s)));
}

double EncoderMatmuls::operations(int64_t frames, int64_t positions) const {
    double ops = 0;
    for (const Matrix & m : s_->matrices) {
        // Must follow the same column rule as build, or the rate is wrong. A 1024 x 1024 position
        // matrix over 25 rows counts 2 * 1024 * 1024 * 25 = 52,428,800 operations.
        const double cols = static_cast<double>(m.positions ? positions : frames);
        ops += 2.0 * static_cast<double>(m.in) * static_cast<double>(m.out) * cols;
    }
    return ops;
}

double EncoderMatmuls::pass_seconds(int64_t frames, int64_t positions, int threads) {
    if (frames < 1 || positions < 1) return -1;
    // Building happens before the clock starts, so allocation and filling the inputs are not
    // timed. Every failure, including counts below 1, is reported as -1, so callers must test the
    // sign before dividing.
    if ((frames != s_->frames || positions != s_->positions) && !s_->build(frames, positions)) return -1;
    set_threads(s_->cpu, threads);
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_graph_compute(s_->cpu, s_->graph) != GGML_STATUS_SUCCESS) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int EncoderMatmuls::matrices() const { return static_cast<int>(s_->matrices.size()); }
int EncoderMatmuls::repacked() const { return s_->repacked; }

}  // namespace sornak::bench
