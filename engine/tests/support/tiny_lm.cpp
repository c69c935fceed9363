/*
 * Builds a tiny causal language model with random or designed weights, and the ggml graphs that
 * run it. LmWeights first creates its tensors without data, then allocates them in one backend
 * buffer, then fills them. Both graph builders read those tensors and the caller's KV cache, and
 * both end in head_argmax. prefill_sequence also allocates and runs its graph on a scheduler such
 * as make_scheduler returns, while the step graph is only built here: its caller allocates it,
 * sets the inputs and computes.
 */
#include "support/tiny_lm.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include "backend/threads.h"

namespace sornak::test {

namespace {

ggml_tensor * rms(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

}  // namespace

LmWeights::LmWeights(const LmShape & s, ggml_backend_t backend) : shape(s) {
    hp.n_head = s.n_head;
    hp.n_kv_head = s.n_kv_head;
    hp.head_dim = s.head_dim;
    hp.rope_n_ctx_orig = 4096;
    hp.rms_eps = 1e-6f;
    hp.rope_theta = 10000.0f;
    // q is the width of all query heads together, g that of the key and value heads: 4 and 2 heads
    // of 8 give 32 and 16.
    const int64_t h = s.hidden, q = static_cast<int64_t>(s.n_head) * s.head_dim,
                  g = static_cast<int64_t>(s.n_kv_head) * s.head_dim, f = s.intermediate;
    // The last argument, no_alloc, keeps this context to metadata; the data lives in the backend
    // buffer made below. A layer makes at most 11 tensors and the model 3 more, within the 16 and
    // 8 reserved.
    ctx_.reset(ggml_init({ggml_tensor_overhead() * (16 * static_cast<size_t>(s.n_layer) + 8), nullptr, true}));
    std::map<ggml_tensor *, float> spread;  // value spread; negative: a norm weight near one
    const auto make = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float sp) {
        ggml_tensor * t = ggml_new_tensor(ctx_.get(), type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        tensors[name] = t;
        spread[t] = sp;
        return t;
    };
    // ggml puts the input width first. The spread falls with its root, so that wide layers do not
    // give larger sums: scale 1 and 64 inputs draw from -0.25 to 0.25.
    const auto mat = [&](const std::string & name, int64_t in, int64_t out) {
        return make(name, s.weight_type, {in, out}, 2.0f * s.scale / std::sqrt(static_cast<float>(in)));
    };
    const auto norm = [&](const std::string & name, int64_t n) { return make(name, GGML_TYPE_F32, {n}, -1.0f); };
    for (int32_t l = 0; l < s.n_layer; ++l) {
        const std::string p = std::to_string(l) + ".";
        LmBlockWeights b;
        b.attn_norm = norm(p + "attn_norm", h);
        b.ffn_norm = norm(p + "ffn_norm", h);
        b.wq = mat(p + "wq", h, q);
        b.wk = mat(p + "wk", h, g);
        b.wv = mat(p + "wv", h, g);
        b.wo = mat(p + "wo", q, h);
        if (s.qk_norm) {
            b.q_norm = norm(p + "q_norm", s.head_dim);
            b.k_norm = norm(p + "k_norm", s.head_dim);
        }
        // Two halves of f outputs share this matrix, while `down` reads the width of one half.
        b.gate_up = mat(p + "gate_up", h, 2 * f);
        b.down = mat(p + "down", f, h);
        if (s.ffn_scale) b.ffn_scale = norm(p + "ffn_scale", h);
        blocks.push_back(b);
    }
    embedding = make("embedding", GGML_TYPE_F32, {h, s.vocab}, 1.0f);
    out_norm = norm("out_norm", h);
    head = mat("head", h, s.vocab);
    // Allocates the tensors created so far, so a new weight must be made above this line.
    buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend));
    if (!buffer_) throw std::runtime_error("cannot allocate the language model's weights");
    // Marks the buffer as weights, which the scheduler uses to run operations where their weights
    // lie.
    ggml_backend_buffer_set_usage(buffer_.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // One generator serves the tensors in turn, so adding one changes the values of those drawn
    // after it.
    std::mt19937_64 rng(s.seed);
    for (const auto & [name, t] : tensors) {
        const float sp = spread[t];
        std::uniform_real_distribution<float> u(-std::fabs(sp), std::fabs(sp));
        std::uniform_real_distribution<float> near_one(0.7f, 1.3f);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float & x : v) x = sp < 0 ? near_one(rng) : u(rng);
        set(name, std::move(v));
    }
    // Must come last, as it overwrites part of the random weights.
    if (!s.successor.empty()) design_successors();
}

void LmWeights::set(const std::string & name, std::vector<float> v) {
    // An unknown name throws. `v` must hold one float per element, since the copies below read
    // that many.
    ggml_tensor * t = tensors.at(name);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    } else {
        std::vector<uint8_t> raw(ggml_nbytes(t));
        ggml_get_type_traits(t->type)->from_float_ref(v.data(), raw.data(), ggml_nelements(t));
        ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
        // Converted back from the stored form, so the host copy carries the weight type's rounding
        // and a reference computed from it uses the same numbers as the backend.
        if (shape.keep_host_values) ggml_get_type_traits(t->type)->to_float(raw.data(), v.data(), ggml_nelements(t));
    }
    if (shape.keep_host_values) values[name] = std::move(v);
}

void LmWeights::design_successors() {
    const auto h = static_cast<size_t>(shape.hidden), n = static_cast<size_t>(shape.vocab);
    // Each token takes a hidden axis of its own, hence vocab <= hidden.
    if (shape.successor.size() != n || n > h)
        throw std::invalid_argument("successor table: one per token, vocab <= hidden");
    const auto zeros = [&](const std::string & name) {
        set(name, std::vector<float>(static_cast<size_t>(ggml_nelements(tensors.at(name)))));
    };
    // With these output matrices at zero, attention and feed-forward add nothing to the residual
    // path, so the embedding reaches the head unchanged in direction.
    for (int32_t l = 0; l < shape.n_layer; ++l) {
        zeros(std::to_string(l) + ".wo");
        zeros(std::to_string(l) + ".down");
    }
    std::vector<float> embed(h * n), head(h * n);
    for (size_t t = 0; t < n; ++t) {
        // Token t lights axis t, and only the head row of its successor reads that axis. If
        // successor[2] is 5, token 2 sets axis 2, row 5 alone picks it up, and with zero offsets
        // the argmax is 5.
        embed[t * h + t] = 4.0f;
        head[static_cast<size_t>(shape.successor[t]) * h + t] = 1.0f;
    }
    set("embedding", embed);
    set("head", head);
    set("out_norm", std::vector<float>(h, 1.0f));
}

ggml_backend_sched_ptr make_scheduler(ggml_backend_t backend, size_t nodes) {
    std::vector<ggml_backend_t> backends{backend};
    ggml_backend_dev_t cpu_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    // Static because the scheduler keeps a plain pointer to this backend, which must outlive it.
    static ggml_backend_ptr cpu;
    if (ggml_backend_get_device(backend) != cpu_dev) {
        if (!cpu) cpu.reset(ggml_backend_dev_init(cpu_dev, nullptr));
        // ggml wants the CPU backend last in the list, as the fallback for operations the first
        // one cannot run.
        backends.push_back(cpu.get());
    }
    return ggml_backend_sched_ptr(
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), nodes, false, true));
}

namespace {

constexpr size_t kGraphNodes = 4096;

ggml_context * graph_context() {
    return ggml_init(
        {ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), nullptr, true});
}

// Applies the final norm itself, so x must come straight from the last block. Gives one token id
// for each column of x.
ggml_tensor * head_argmax(ggml_context * ctx, const LmWeights & w, ggml_tensor * x, ggml_tensor ** logits) {
    *logits = ggml_mul_mat(ctx, w.head, rms(ctx, x, w.out_norm, w.hp.rms_eps));
    return ggml_argmax(ctx, *logits);
}

}  // namespace

LmStepGraph build_step_graph(const LmWeights & w, const KvCache & cache, int32_t n_kv, int32_t b) {
    LmStepGraph g;
    g.ctx.reset(graph_context());
    ggml_context * ctx = g.ctx.get();
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    const auto input = [&](ggml_type type, int64_t n0, int64_t n1) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, type, n0, n1);
        ggml_set_input(t);
        return t;
    };
    g.tokens = input(GGML_TYPE_I32, b, 1);
    g.positions = input(GGML_TYPE_I32, b, 1);
    g.write_index = input(GGML_TYPE_I64, b, 1);
    // Each of the b sequences has its own row of n_kv entries, so sequences of different lengths
    // can step together.
    g.mask = input(GGML_TYPE_F16, n_kv, b);
    g.offsets = input(GGML_TYPE_F32, w.shape.hidden, b);
    // Uploaded once per graph rather than every step: kept from being reused as scratch.
    ggml_set_output(g.offsets);
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.embedding, g.tokens), g.offsets);
    for (int32_t l = 0; l < w.shape.n_layer; ++l) {
        x = causal_lm::block_step_batched(ctx, g.graph, x, w.blocks[static_cast<size_t>(l)], w.hp, cache, l, n_kv, b,
                                          g.mask, g.positions, g.write_index, true);
        // A null graph tells the caller that a block could not be built; g still owns the context
        // and frees it.
        if (!x) {
            g.graph = nullptr;
            return g;
        }
    }
    g.next_token = head_argmax(ctx, w, x, &g.logits);
    ggml_set_output(g.next_token);
    // Without this mark the logits, an intermediate of the argmax, could lose their memory to a
    // later node before the caller reads them.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.next_token);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Runs the whole prompt as sequence `seq` in one graph and returns the greedy next token, or -1
// when allocation or computation fails. Positions count from 0, so the prompt is taken as the
// start of the sequence.
int32_t prefill_sequence(const LmWeights & w, const KvCache & cache, ggml_backend_sched_t sched,
                         const std::vector<int32_t> & prompt, const std::vector<float> & offset, int32_t seq,
                         bool flash, int threads) {
    const auto t = static_cast<int32_t>(prompt.size());
    ggml_context_ptr owner(graph_context());
    ggml_context * ctx = owner.get();
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_tensor * tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t);
    ggml_tensor * positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t, t);
    // One vector for the whole prompt: ggml_add repeats it over the t columns, whereas the step
    // graph takes one per sequence.
    ggml_tensor * off = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, w.shape.hidden);
    for (ggml_tensor * in : {tokens, positions, mask, off}) ggml_set_input(in);
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.embedding, tokens), off);
    for (int32_t l = 0; l < w.shape.n_layer; ++l) {
        // Only the last block gets kPrefillLastRow: the blocks before it must pass on all t rows,
        // while the end of this function reads a single id.
        const int32_t flags = (flash ? kPrefillFlash : 0) | (l + 1 == w.shape.n_layer ? kPrefillLastRow : 0);
        x = causal_lm::block_prefill(ctx, graph, x, w.blocks[static_cast<size_t>(l)], w.hp, cache, l, t, mask,
                                     positions, flags, seq, cache.n_seq);
    }
    ggml_tensor * logits = nullptr;
    ggml_tensor * next = head_argmax(ctx, w, x, &logits);
    ggml_set_output(next);
    ggml_build_forward_expand(graph, next);
    // The order matters: the reset drops the previous graph, the allocation gives the inputs
    // memory, and only then can they be set.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return -1;
    std::vector<int32_t> pos(static_cast<size_t>(t));
    for (int32_t i = 0; i < t; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<ggml_fp16_t> m(static_cast<size_t>(t) * static_cast<size_t>(t));
    causal_lm::prefill_mask(m.data(), t, t, 0);
    ggml_backend_tensor_set(tokens, prompt.data(), 0, ggml_nbytes(tokens));
    ggml_backend_tensor_set(positions, pos.data(), 0, ggml_nbytes(positions));
    ggml_backend_tensor_set(mask, m.data(), 0, ggml_nbytes(mask));
    // Reads w.shape.hidden floats, so `offset` needs that many, zeros for no shift.
    ggml_backend_tensor_set(off, offset.data(), 0, ggml_nbytes(off));
    set_backend_threads(sched, threads);
    if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS) return -1;
    int32_t token = -1;
    ggml_backend_tensor_get(next, &token, 0, sizeof token);
    return token;
}

}  // namespace sornak::test
