/*
 * Builds the ggml graph that turns unfolded mel frames into raw language scores. The frames pass a
 * first TDNN layer and a chain of Res2Net blocks with squeeze-and-excitation; the block outputs
 * are merged, pooled over time into one vector, projected to an embedding and classified. Feature
 * tensors hold channels along ne[0] and time along ne[1], and are transposed where a reduction
 * runs over time. The frame data, reflection indices and chunk ids are inputs without data,
 * returned in the Graph for the caller to fill before computing. The context should be sized with
 * graph_context_bytes, which uses the same node capacity that build_graph checks.
 */
#include "arch/ecapa_tdnn/graph.h"

#include <algorithm>
#include <cfloat>
#include <string>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/helpers.h"

namespace sornak::ecapa_tdnn {
namespace {

constexpr size_t kContextBytes = size_t{4} << 20;

// At inference batch norm is a fixed scale and shift per channel, broadcast here over the frames.
ggml_tensor * batch_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    return ggml_add(ctx, ggml_mul(ctx, x, scale), shift);
}

ggml_tensor * add_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias) { return ggml_add(ctx, x, bias); }

// [C, T] -> [T, C], so that reductions over time run along rows.
ggml_tensor * time_major(ggml_context * ctx, ggml_tensor * x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// Keeps a dump tap's data, and that of the tensor it views, to the end of the graph.
ggml_tensor * tap(ggml_tensor * t, const char * name, std::vector<ggml_tensor *> * taps) {
    name_tensor(t, name);
    dump_mark_output(t);
    if (t->view_src) dump_mark_output(t->view_src);
    // Recorded in build order, whether or not dumping is on.
    taps->push_back(t);
    return t;
}

// One Res2Net branch: a kernel-K, dilation-d convolution over the gathered (reflect-padded)
// steps, one product per tap, then bias, ReLU and the folded batch norm.
ggml_tensor * branch(ggml_context * ctx, const Tdnn & w, ggml_tensor * input, ggml_tensor * gather, int64_t kernel,
                     int64_t dilation, int64_t n_frames) {
    const int64_t D = input->ne[0];
    // The gather must supply n_frames + (kernel - 1) * dilation steps. With kernel 3 and dilation
    // 2 the last tap's view starts at step 4, so four extra steps are needed, two on each side.
    ggml_tensor * padded = ggml_get_rows(ctx, input, gather);
    ggml_tensor * sum = nullptr;
    // Output step t is the sum over q of weight slice q times padded step t + q * dilation. Each
    // tap is one matrix product over a shifted view, so the padded data is not copied again.
    for (int64_t q = 0; q < kernel; ++q) {
        ggml_tensor * weight =
            ggml_view_2d(ctx, w.weight, D, D, w.weight->nb[1], static_cast<size_t>(q) * w.weight->nb[2]);
        ggml_tensor * steps =
            ggml_view_2d(ctx, padded, D, n_frames, padded->nb[1], static_cast<size_t>(q * dilation) * padded->nb[1]);
        ggml_tensor * y = mul_mat_f32_acc(ctx, weight, steps);
        sum = sum ? ggml_add(ctx, sum, y) : y;
    }
    return batch_norm(ctx, ggml_relu(ctx, add_bias(ctx, sum, w.bias)), w.bn_scale, w.bn_shift);
}

// gather differs from block to block, since it depends on the kernel and dilation; chunk_ids is
// the same tensor for all.
struct BlockInputs {
    ggml_tensor * gather;
    ggml_tensor * chunk_ids;
};

ggml_tensor * res2net_block(ggml_context * ctx, const BlockWeights & w, const Hparams & hp, int i, ggml_tensor * g,
                            const BlockInputs & in, std::vector<ggml_tensor *> * taps) {
    // H must equal D * kRes2Scale, or the reshapes into chunks and back fail.
    const int64_t H = hp.block_channels(), D = hp.branch_channels(), T = g->ne[1];
    const bool first = i == 1;
    ggml_tensor * u = tdnn_block(ctx, w.tdnn1, g);
    if (first) tap(u, "enc.blk.1.tdnn1.out", taps);

    // Branch outputs are written back over their chunks of u, so no concatenation is built; only
    // while u is dumped do they go to a copy, which leaves u as tdnn1 made it.
    ggml_tensor * chunks = ggml_reshape_3d(ctx, first && dump_enabled() ? ggml_dup(ctx, u) : u, D, kRes2Scale, T);
    ggml_tensor * previous = nullptr;
    // Chunk 0 passes through unchanged, so branch v uses weight set v - 1.
    for (int v = 1; v < kRes2Scale; ++v) {
        // Reads chunk v of u as tdnn1 made it: the only write over that chunk is the ggml_set_rows
        // that depends on this branch's output. The byte offset assumes u holds F32 values.
        ggml_tensor * chunk = ggml_view_2d(ctx, u, D, T, u->nb[1], static_cast<size_t>(v * D) * sizeof(float));
        // From the second branch on, the previous branch's output is added first, so later chunks
        // see a wider stretch of time.
        ggml_tensor * input = previous ? ggml_add(ctx, chunk, previous) : chunk;
        previous = branch(ctx, w.branches[v - 1], input, in.gather, hp.kernel_sizes[i], hp.dilations[i], T);
        // Entry v of the input must hold the value v. The single id applies to all T frames.
        ggml_tensor * id = ggml_view_1d(ctx, in.chunk_ids, 1, static_cast<size_t>(v) * sizeof(int32_t));
        chunks = ggml_set_rows(ctx, chunks, ggml_reshape_3d(ctx, previous, D, 1, T), id);
    }
    // Must start from the last ggml_set_rows result and not from u, since that is what makes the
    // graph run all the branch writes first.
    ggml_tensor * res2 = ggml_reshape_2d(ctx, chunks, H, T);
    if (first) tap(res2, "enc.blk.1.res2.out", taps);

    ggml_tensor * x = tdnn_block(ctx, w.tdnn2, res2);
    // Squeeze-and-excitation: the mean over time of each channel goes through two small layers to
    // a gain between 0 and 1, which then scales that channel in every frame.
    ggml_tensor * squeeze = ggml_reshape_1d(ctx, ggml_mean(ctx, time_major(ctx, x)), H);
    ggml_tensor * z = ggml_relu(ctx, add_bias(ctx, mul_mat_f32_acc(ctx, w.se_c1_w, squeeze), w.se_c1_b));
    ggml_tensor * excite = ggml_sigmoid(ctx, add_bias(ctx, mul_mat_f32_acc(ctx, w.se_c2_w, z), w.se_c2_b));
    ggml_tensor * scaled = ggml_mul(ctx, x, excite);
    if (first) tap(scaled, "enc.blk.1.se.out", taps);

    const std::string name = "enc.blk." + std::to_string(i) + ".out";
    return tap(ggml_add(ctx, scaled, g), name.c_str(), taps);
}

// sqrt(clamp(x, eps, largest float)).
ggml_tensor * floored_sqrt(ggml_context * ctx, ggml_tensor * x, float eps) {
    return ggml_sqrt(ctx, ggml_clamp(ctx, x, eps, FLT_MAX));
}

// Attentive statistics pooling of h [M, T] into the attention-weighted mean and deviation [2M].
ggml_tensor * pooling(ggml_context * ctx, const Weights & w, const Hparams & hp, ggml_tensor * h, Graph * g) {
    const int64_t M = hp.mfa_channels();
    const float eps = hp.asp_eps;
    ggml_tensor * rows = time_major(ctx, h);            // [T, M]
    ggml_tensor * mean = ggml_mean(ctx, rows);          // [1, M]
    ggml_tensor * centred = ggml_sub(ctx, rows, mean);  // [T, M]
    ggml_tensor * deviation = floored_sqrt(ctx, ggml_mean(ctx, ggml_sqr(ctx, centred)), eps);
    // Projecting the mean and deviation apart from the frames and adding the results equals one
    // layer over all three concatenated. The context is the same for every frame, so it is
    // computed once and broadcast.
    ggml_tensor * context = add_bias(ctx,
                                     ggml_add(ctx, mul_mat_f32_acc(ctx, w.asp_mean_w, ggml_reshape_1d(ctx, mean, M)),
                                              mul_mat_f32_acc(ctx, w.asp_std_w, ggml_reshape_1d(ctx, deviation, M))),
                                     w.asp_bias);
    ggml_tensor * a = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32_acc(ctx, w.asp_x_w, h), context));
    a = ggml_tanh(ctx, batch_norm(ctx, a, w.asp_bn_scale, w.asp_bn_shift));
    // A constant per channel does not change a softmax over time, so the bias joins only the dump.
    ggml_tensor * scores = mul_mat_f32_acc(ctx, w.attn_w, a);  // [M, T]
    if (dump_enabled()) {
        ggml_tensor * dumped = tap(add_bias(ctx, scores, w.attn_b), "enc.asp.attn_logits", &g->encoder_taps);
        // Nothing on the way to the logits uses this tensor, so without its own expansion it would
        // not be computed.
        ggml_build_forward_expand(g->graph, dumped);
    }
    // The softmax runs along rows, here time, so each channel has its own weights summing to 1.
    ggml_tensor * alpha = ggml_soft_max(ctx, time_major(ctx, scores));  // [T, M]
    // As the weights sum to 1, the moments can be taken on centred values: frames 1 and 3 with
    // weights 0.25 and 0.75 give m1 = 0.5 and m2 = 1, hence a mean of 2 + 0.5 = 2.5 and a variance
    // of 1 - 0.25 = 0.75.
    ggml_tensor * m1 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, centred));
    ggml_tensor * m2 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, ggml_sqr(ctx, centred)));
    ggml_tensor * weighted_mean = ggml_add(ctx, mean, m1);
    ggml_tensor * weighted_dev = floored_sqrt(ctx, ggml_sub(ctx, m2, ggml_sqr(ctx, m1)), eps);
    // The means come first and the deviations second; fc_w relies on this order.
    ggml_tensor * pooled =
        ggml_concat(ctx, ggml_reshape_1d(ctx, weighted_mean, M), ggml_reshape_1d(ctx, weighted_dev, M), 0);
    return tap(pooled, "enc.asp.out", &g->encoder_taps);
}

}  // namespace

// A convolution of width one, written as a matrix product over all frames. The first layer uses it
// too, because its input columns are already unfolded. The ReLU comes before the batch norm, and
// the order matters for the trained weights.
ggml_tensor * tdnn_block(ggml_context * ctx, const Tdnn & layer, ggml_tensor * x) {
    ggml_tensor * y = ggml_relu(ctx, add_bias(ctx, mul_mat_f32_acc(ctx, layer.weight, x), layer.bias));
    return batch_norm(ctx, y, layer.bn_scale, layer.bn_shift);
}

size_t graph_capacity(const Hparams & hp) {
    // Per tap: two views, the product and the sum; per branch, block and the rest a generous
    // allowance. Only the branch kernels, which the file sets, make it grow.
    size_t nodes = 1024;
    // A kernel of 3 allows 6 * 3 + 24 = 42 nodes per branch.
    for (int i = 1; i <= kBlocks; ++i) nodes += kBranches * (6 * static_cast<size_t>(hp.kernel_sizes[i]) + 24) + 64;
    return std::max(nodes, kGraphNodes);
}

// Room for the graph and tensor records only, not for tensor data.
size_t graph_context_bytes(const Hparams & hp) {
    const size_t capacity = graph_capacity(hp);
    return std::max(kContextBytes, ggml_graph_overhead_custom(capacity, false) + capacity * ggml_tensor_overhead());
}

Graph build_graph(ggml_context * ctx, const Model & model, int n_frames) {
    const Hparams & hp = model.hparams;
    const Weights & w = model.weights;
    Graph g;
    // Each failure returns the Graph before any tensor is created, so a caller must test its graph
    // pointer before use.
    if (!ctx || n_frames <= 0 || !w.stage0_im2col) {
        log_message(kLogError, "%s graph: invalid arguments (T=%d)", kName, n_frames);
        return g;
    }
    const size_t capacity = graph_capacity(hp);
    // Only the free part of the context counts, so one that already holds tensors may be too
    // small. The check comes first because the build steps below do not test for null tensors.
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) <
        ggml_graph_overhead_custom(capacity, false) + capacity * ggml_tensor_overhead()) {
        log_message(kLogError, "%s graph: context too small for %zu nodes", kName, capacity);
        return g;
    }
    g.graph = ggml_new_graph_custom(ctx, capacity, false);
    const int64_t T = n_frames;
    g.im2col_in = new_input(ctx, GGML_TYPE_F32, "fe.mel.im2col", hp.im2col_width(), T);
    for (int i = 1; i <= kBlocks; ++i) {
        const std::string name = "reflect.idx." + std::to_string(i - 1);
        // hp counts blocks from 1 while the arrays and input names count from 0. Each index list
        // covers the T frames plus half the kernel's reach on either side.
        g.reflect_in[i - 1] = new_input(ctx, GGML_TYPE_I32, name.c_str(), T + 2 * hp.half_field(i));
    }
    g.chunk_ids = new_input(ctx, GGML_TYPE_I32, "res2.chunk_ids", kRes2Scale);

    // Only the weight is replaced by its unfolded form; the bias and norm are those of the stored
    // layer.
    const Tdnn stage0{w.stage0_im2col, w.stage0.bias, w.stage0.bn_scale, w.stage0.bn_shift};
    ggml_tensor * x = tap(tdnn_block(ctx, stage0, g.im2col_in), "enc.blk.0.out", &g.encoder_taps);
    std::array<ggml_tensor *, kBlocks> y{};
    for (int i = 1; i <= kBlocks; ++i) {
        // x feeds the next block, while y keeps every block's output for the merge below.
        x = y[i - 1] =
            res2net_block(ctx, w.blocks[i - 1], hp, i, x, {g.reflect_in[i - 1], g.chunk_ids}, &g.encoder_taps);
    }
    // Equals one width-one convolution over the three concatenated block outputs, with its weight
    // split by block, so no concatenation is built.
    ggml_tensor * mfa =
        ggml_add(ctx, ggml_add(ctx, mul_mat_f32_acc(ctx, w.mfa_w3, y[2]), mul_mat_f32_acc(ctx, w.mfa_w1, y[0])),
                 mul_mat_f32_acc(ctx, w.mfa_w2, y[1]));
    mfa = batch_norm(ctx, ggml_relu(ctx, add_bias(ctx, mfa, w.mfa_bias)), w.mfa_bn_scale, w.mfa_bn_shift);
    tap(mfa, "enc.mfa.out", &g.encoder_taps);

    ggml_tensor * pooled = pooling(ctx, w, hp, mfa, &g);
    ggml_tensor * emb = tap(add_bias(ctx, mul_mat_f32_acc(ctx, w.fc_w, pooled), w.fc_b), "enc.emb", &g.encoder_taps);
    const float slope = hp.classifier_leaky_slope;
    // The activation is applied to the embedding as well as to the layer's result. The false
    // argument keeps it out of place, so the tapped embedding is not overwritten.
    ggml_tensor * hidden = ggml_leaky_relu(
        ctx, add_bias(ctx, mul_mat_f32_acc(ctx, w.cls_l1_w, ggml_leaky_relu(ctx, emb, slope, false)), w.cls_l1_b),
        slope, false);
    tap(hidden, "cls.hidden", &g.classifier_taps);
    g.logits = tap(add_bias(ctx, mul_mat_f32_acc(ctx, w.cls_out_w, hidden), w.cls_out_b), "cls.logits_raw",
                   &g.classifier_taps);
    // Keeps the allocator from reusing the logits' memory, so they can be read after the compute.
    // No softmax is applied.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

}  // namespace sornak::ecapa_tdnn
