// The transducer heads' ggml pieces: weights placed at load, and the per-call predictor, joint
// and encoder-projection graphs with their single steps.
#include <ggml-alloc.h>

#include <algorithm>
#include <cstdio>

#include "arch/parakeet/decoder_backend.h"
#include "arch/parakeet/decoder_math.h"
#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/tensor_read.h"
#include "backend/graph_compute.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::parakeet {
namespace {

// Makes a context for tensor descriptions only; their data goes into a back-end buffer later.
// `n_tensors` must cover inputs, operation results and views alike, since the pool does not grow.
// The graph allowance fits one graph of ggml's default size.
ggml_context_ptr new_meta_context(size_t n_tensors, bool with_graph) {
    ggml_init_params params{};
    params.mem_size = ggml_tensor_overhead() * n_tensors + (with_graph ? ggml_graph_overhead() : 0);
    params.mem_buffer = nullptr;
    params.no_alloc = true;
    return ggml_context_ptr(ggml_init(params));
}

// ggml names the contiguous dimension first, so (H, 4H) is 4H rows of H values. A second size of 1
// gives a plain vector.
ggml_tensor * new_f32(ggml_context * ctx, const char * name, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor * t =
        ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    if (t) ggml_set_name(t, name);
    return t;
}

// Copies `host` into `t` when the sizes agree, then releases the host copy.
bool upload(ggml_tensor * t, std::vector<float> & host) {
    // On a size mismatch nothing is copied and the host copy is kept.
    if (!t || host.size() != static_cast<size_t>(ggml_nelements(t))) return false;
    ggml_backend_tensor_set(t, host.data(), 0, ggml_nbytes(t));
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<float>().swap(host);
    return true;
}

}  // namespace

// Sets both states to zeros, one vector per layer. Negative sizes count as 0.
void LstmState::reset(int layers, int hidden) {
    h.assign(static_cast<size_t>(std::max(0, layers)),
             std::vector<float>(static_cast<size_t>(std::max(0, hidden)), 0.0f));
    c = h;
}

// Compares every layer's two vectors, as predictor_step copies `hidden` floats from each of them
// without a further check.
bool LstmState::has_shape(int layers, int hidden) const {
    if (h.size() != static_cast<size_t>(layers) || c.size() != static_cast<size_t>(layers)) return false;
    for (int l = 0; l < layers; ++l)
        if (h[l].size() != static_cast<size_t>(hidden) || c[l].size() != static_cast<size_t>(hidden)) return false;
    return true;
}

// Moves the LSTM weights from host vectors into tensors on a back end of their own. `hidden` must
// be set beforehand. Layers are uploaded one by one and each host vector is released as it goes,
// so after a late failure `host` may be partly empty. `ready` turns true only at the very end.
bool build_predictor_weights(PredictorWeights & w, std::vector<LstmLayerHost> & host) {
    w.ready = false;
    // The buffer goes before the back end that allocated it; `fail` keeps the same order.
    w.buffer.reset();
    w.ctx.reset();
    w.backend.reset();
    w.layers.clear();
    const int64_t H = w.hidden;
    if (H < 1 || host.empty()) return false;

    w.backend = init_cpu_backend();
    if (!w.backend) {
        log_message(kLogError, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    const auto fail = [&w] {
        w.layers.clear();
        w.buffer.reset();
        w.ctx.reset();
        w.backend.reset();
        return false;
    };
    // Three tensors per layer and one spare slot: two layers ask for 7.
    w.ctx = new_meta_context(3 * host.size() + 1, false);
    if (!w.ctx) return fail();
    char name[GGML_MAX_NAME];
    for (size_t l = 0; l < host.size(); ++l) {
        fastconformer::LstmLayerWeights layer;
        std::snprintf(name, sizeof name, "pred.lstm.%zu.Wx", l);
        layer.wx = new_f32(w.ctx.get(), name, H, 4 * H);
        std::snprintf(name, sizeof name, "pred.lstm.%zu.Wh", l);
        layer.wh = new_f32(w.ctx.get(), name, H, 4 * H);
        std::snprintf(name, sizeof name, "pred.lstm.%zu.bias", l);
        layer.bias = new_f32(w.ctx.get(), name, 4 * H);
        if (!layer.wx || !layer.wh || !layer.bias) return fail();
        w.layers.push_back(layer);
    }
    // One call gives memory to all tensors of the context, so they all have to be declared before
    // it and can be filled only after it.
    w.buffer.reset(ggml_backend_alloc_ctx_tensors(w.ctx.get(), w.backend.get()));
    if (!w.buffer) return fail();
    for (size_t l = 0; l < host.size(); ++l) {
        if (!upload(w.layers[l].wx, host[l].wx) || !upload(w.layers[l].wh, host[l].wh) ||
            !upload(w.layers[l].bias, host[l].bias))
            return fail();
    }
    // The vectors inside are already empty; this removes the layer entries themselves.
    host.clear();
    w.ready = true;
    return true;
}

// Places the joint network's three matrices and their biases on a back end of their own. The sizes
// and five of the six host copies are taken from `w`; the output matrix is read from the model's
// tensor.
bool build_joint_weights(JointWeights & w, const ggml_tensor * out_weight) {
    w.ready = false;
    w.buffer.reset();
    w.ctx.reset();
    w.backend.reset();
    w.backend = init_cpu_backend();
    if (!w.backend) {
        log_message(kLogError, "parakeet decoder: ggml CPU backend init failed");
        return false;
    }
    const auto fail = [&w] {
        w.enc_w = w.enc_b = w.pred_w = w.pred_b = w.out_w = w.out_b = nullptr;
        w.buffer.reset();
        w.ctx.reset();
        w.backend.reset();
        return false;
    };
    const int64_t E = w.enc_width, H = w.pred_hidden, J = w.hidden, N = w.n_out;
    // The element count is compared as well because ne[0] and ne[1] alone would let a tensor with
    // further dimensions through.
    if (E < 1 || H < 1 || J < 1 || N < 1 || !out_weight || out_weight->ne[0] != J || out_weight->ne[1] != N ||
        ggml_nelements(out_weight) != J * N)
        return fail();
    w.ctx = new_meta_context(8, false);
    if (!w.ctx) return fail();
    ggml_context * ctx = w.ctx.get();
    w.enc_w = new_f32(ctx, "joint.enc.weight", E, J);
    w.enc_b = new_f32(ctx, "joint.enc.bias", J);
    w.pred_w = new_f32(ctx, "joint.pred.weight", H, J);
    w.pred_b = new_f32(ctx, "joint.pred.bias", J);
    w.out_w = new_f32(ctx, "joint.out.weight", J, N);
    w.out_b = new_f32(ctx, "joint.out.bias", N);
    if (!w.enc_w || !w.enc_b || !w.pred_w || !w.pred_b || !w.out_w || !w.out_b) return fail();
    w.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, w.backend.get()));
    if (!w.buffer) return fail();

    std::vector<float> out_host;
    // The output matrix passes through a temporary f32 copy that upload releases again. It goes
    // first, so if it cannot be read the host copies in `w` are still whole.
    if (!read_tensor_to_f32(out_weight, out_host) || !upload(w.out_w, out_host)) return fail();
    if (!upload(w.enc_w, w.enc_w_host) || !upload(w.enc_b, w.enc_b_host) || !upload(w.pred_w, w.pred_w_host) ||
        !upload(w.pred_b, w.pred_b_host) || !upload(w.out_b, w.out_b_host))
        return fail();
    w.ready = true;
    return true;
}

// Builds the graph for one token through all LSTM layers, with a back end and thread pool of its
// own. It refers to the tensors in `w` without copying them, so the weights must outlive it. Its
// states are separate input and output tensors, which leaves carrying them from step to step to
// predictor_step.
bool build_predictor_graph(PredictorGraph & out, const PredictorWeights & w, int n_threads) {
    out = PredictorGraph{};
    const int H = w.hidden;
    const int L = static_cast<int>(w.layers.size());
    if (!w.ready || H < 1 || L < 1) return false;

    out.backend = init_cpu_backend();
    if (!out.backend) return false;
    out.threadpool = attach_cpu_threads(out.backend.get(), n_threads);
    // A layer creates 17 tensors, counting its two state inputs and the four views, so 32 leaves
    // room; the 16 cover `x` and some spare.
    out.ctx = new_meta_context(32 * static_cast<size_t>(L) + 16, true);
    if (!out.ctx) {
        out = PredictorGraph{};
        return false;
    }
    ggml_context * ctx = out.ctx.get();
    out.x = new_f32(ctx, "pred.x", H);
    ggml_tensor * u = out.x;
    for (int l = 0; l < L; ++l) {
        const fastconformer::LstmLayerWeights & lw = w.layers[l];
        ggml_tensor * h_in = new_f32(ctx, "pred.h_in", H);
        ggml_tensor * c_in = new_f32(ctx, "pred.c_in", H);
        // Wx * u + Wh * h + bias, computed for all four gates at once as one vector of 4H values.
        ggml_tensor * gates =
            ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, lw.wx, u), ggml_mul_mat(ctx, lw.wh, h_in)), lw.bias);
        // Gate order i, f, g, o: one sigmoid over all four, whose g quarter goes unused.
        ggml_tensor * sig = ggml_sigmoid(ctx, gates);
        // View offsets are in bytes. With H = 640 a quarter is 2560 bytes, so i starts at 0, f at
        // 2560, g at 5120 and o at 7680.
        const size_t q = static_cast<size_t>(H) * sizeof(float);
        ggml_tensor * i = ggml_view_1d(ctx, sig, H, 0);
        ggml_tensor * f = ggml_view_1d(ctx, sig, H, q);
        ggml_tensor * o = ggml_view_1d(ctx, sig, H, 3 * q);
        // The candidate g is taken from the raw sums, as it needs tanh in place of the sigmoid.
        ggml_tensor * g = ggml_tanh(ctx, ggml_view_1d(ctx, gates, H, 2 * q));
        // The new cell keeps f of the old one and adds i of the candidate; the hidden output is o
        // times its tanh.
        ggml_tensor * c_out = ggml_add(ctx, ggml_mul(ctx, f, c_in), ggml_mul(ctx, i, g));
        ggml_tensor * h_out = ggml_mul(ctx, o, ggml_tanh(ctx, c_out));
        out.h_in.push_back(h_in);
        out.c_in.push_back(c_in);
        out.h_out.push_back(h_out);
        out.c_out.push_back(c_out);
        // The next layer reads this layer's hidden output as its input.
        u = h_out;
    }
    // Every tensor of the context gets memory of its own, intermediates included, so inputs can be
    // set and outputs read again and again without another allocation.
    out.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, out.backend.get()));
    out.graph = out.buffer ? ggml_new_graph(ctx) : nullptr;
    if (!out.graph) {
        out = PredictorGraph{};
        return false;
    }
    // ggml adds a node only once, so expanding outputs that share earlier nodes does not compute
    // them twice.
    for (int l = 0; l < L; ++l) {
        ggml_build_forward_expand(out.graph, out.h_out[l]);
        ggml_build_forward_expand(out.graph, out.c_out[l]);
    }
    out.hidden = H;
    out.n_layers = L;
    out.threads = std::max(1, n_threads);
    out.ready = true;
    return true;
}

// Builds out_w * act(f + pred_w * g + pred_b) + out_b for a single frame and predictor output. `f`
// is an encoder frame already projected to the joint width by project_encoder. The back end is
// borrowed, so it and the weights must outlive the graph.
bool build_joint_graph(JointGraph & out, const JointWeights & w, ggml_backend_t backend, int threads) {
    out = JointGraph{};
    if (!backend || !w.ready || !w.pred_w || !w.pred_b || !w.out_w || !w.out_b) return false;
    // The graph needs 8 tensors: two inputs, two products, three sums and the activation.
    out.ctx = new_meta_context(16, true);
    if (!out.ctx) return false;
    ggml_context * ctx = out.ctx.get();
    out.g = new_f32(ctx, "joint.g", w.pred_hidden);
    out.f = new_f32(ctx, "joint.f", w.hidden);
    ggml_tensor * z = ggml_add(ctx, out.f, ggml_add(ctx, ggml_mul_mat(ctx, w.pred_w, out.g), w.pred_b));
    // Any activation name other than "relu" or "sigmoid" ends up as tanh.
    ggml_tensor * a = w.activation == "relu"      ? ggml_relu(ctx, z)
                      : w.activation == "sigmoid" ? ggml_sigmoid(ctx, z)
                                                  : ggml_tanh(ctx, z);
    out.logits = ggml_add(ctx, ggml_mul_mat(ctx, w.out_w, a), w.out_b);
    out.backend = backend;
    out.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
    out.graph = out.buffer ? ggml_new_graph(ctx) : nullptr;
    if (!out.graph) {
        out = JointGraph{};
        return false;
    }
    ggml_build_forward_expand(out.graph, out.logits);
    out.threads = std::max(1, threads);
    out.ready = true;
    return true;
}

// Projects all T frames in one product, so the per-step joint graph only has to add the result.
// Row j of `out` starts at j times the joint width. Context and buffer live only for this call.
bool project_encoder(const JointWeights & w, ggml_backend_t backend, int threads, const float * enc_out, int T,
                     int d_enc, std::vector<float> & out) {
    if (!backend || !w.enc_w || !w.enc_b || !enc_out || T < 1 || d_enc != w.enc_w->ne[0]) return false;
    ggml_context_ptr ctx = new_meta_context(6, true);
    if (!ctx) return false;
    ggml_tensor * x = new_f32(ctx.get(), "joint.enc_x", d_enc, T);
    // The bias has one value per joint unit, and ggml_add repeats it over all T frames.
    ggml_tensor * p = ggml_add(ctx.get(), ggml_mul_mat(ctx.get(), w.enc_w, x), w.enc_b);
    BufferOwner buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buffer) return false;
    ggml_cgraph * graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, p);
    ggml_backend_tensor_set(x, enc_out, 0, ggml_nbytes(x));
    if (compute_graph(backend, graph, std::max(1, threads)) != GGML_STATUS_SUCCESS) return false;
    out.resize(static_cast<size_t>(ggml_nelements(p)));
    ggml_backend_tensor_get(p, out.data(), 0, ggml_nbytes(p));
    return true;
}

// Runs the predictor on one token and returns the last layer's hidden vector. The pointer leads
// into `out` and holds only until that state changes. On failure it returns null and leaves `out`
// as it was. All of `in` is uploaded before `out` is written, so both may be the same state.
const float * predictor_step(const PredictorWeights & w, PredictorGraph & graph, int32_t last_token,
                             const LstmState & in, LstmState & out, std::vector<float> & embed_scratch) {
    const int H = graph.hidden;
    const int L = graph.n_layers;
    // The token is only bounded above, since a negative one is a valid request. The size test on
    // the embedding table covers the copy below.
    if (!graph.ready || H != w.hidden || last_token >= w.vocab || !in.has_shape(L, H) ||
        w.embed.size() < static_cast<size_t>(w.vocab) * static_cast<size_t>(H))
        return nullptr;
    // A negative token stands for no previous token and feeds zeros. Otherwise one row of the
    // table is copied: token 3 with H = 640 takes values 1920 to 2559.
    if (last_token < 0)
        embed_scratch.assign(static_cast<size_t>(H), 0.0f);
    else
        embed_scratch.assign(w.embed.begin() + static_cast<size_t>(last_token) * H,
                             w.embed.begin() + static_cast<size_t>(last_token + 1) * H);
    const size_t bytes = static_cast<size_t>(H) * sizeof(float);
    ggml_backend_tensor_set(graph.x, embed_scratch.data(), 0, bytes);
    for (int l = 0; l < L; ++l) {
        ggml_backend_tensor_set(graph.h_in[l], in.h[l].data(), 0, bytes);
        ggml_backend_tensor_set(graph.c_in[l], in.c[l].data(), 0, bytes);
    }
    const ggml_status status = compute_graph(graph.backend.get(), graph.graph, graph.threads);
    if (status != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(status));
        return nullptr;
    }
    // Reshaped only when needed, so a state used again and again keeps its memory.
    if (!out.has_shape(L, H)) out.reset(L, H);
    for (int l = 0; l < L; ++l) {
        ggml_backend_tensor_get(graph.h_out[l], out.h[l].data(), 0, bytes);
        ggml_backend_tensor_get(graph.c_out[l], out.c[l].data(), 0, bytes);
    }
    return out.h.back().data();
}

// Scores one frame against one predictor output. `frame` must hold as many floats as the joint is
// wide and `pred_out` as many as the predictor's hidden size; neither length can be checked here.
bool joint_step(const JointWeights &, JointGraph & graph, const float * frame, const float * pred_out,
                std::vector<float> & logits) {
    if (!graph.ready || !frame || !pred_out) return false;
    ggml_backend_tensor_set(graph.g, pred_out, 0, ggml_nbytes(graph.g));
    ggml_backend_tensor_set(graph.f, frame, 0, ggml_nbytes(graph.f));
    const ggml_status status = compute_graph(graph.backend, graph.graph, graph.threads);
    if (status != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "parakeet decoder: joint compute failed (%d)", static_cast<int>(status));
        return false;
    }
    const int64_t n = ggml_nelements(graph.logits);
    logits.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(graph.logits, logits.data(), 0, ggml_nbytes(graph.logits));
    // Dumps compare log-probabilities; a common shift changes no argmax and no confidence.
    if (dump_enabled()) log_softmax_in_place(logits.data(), n);
    return true;
}

}  // namespace sornak::parakeet
