/*
 * Builds the encoder as a ggml graph and runs it for one utterance. Two stride-2 convolutions
 * shorten the mel frames, and conformer blocks with rotary attention follow. encode resets the
 * session's context, builds the graph, has prepare_sched allocate it, and only then writes the
 * inputs, computes and copies the result to the host; inputs have no memory before allocation.
 * Batched and masked graphs come from the same builder, whose caller then has the masks to fill.
 */
#include "arch/gigaam/encoder_graph.h"

#include <ggml-backend.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "arch/gigaam/model.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "graph/conformer.h"
#include "graph/convolution.h"
#include "graph/helpers.h"
#include "graph/rotary.h"

namespace sornak::gigaam {
namespace {

constexpr float kRotaryBase = 5000.0f;
constexpr int kAllocSite = 265;

// Flash attention on every named back end but the CPU.
bool flash_backend(const char * name) { return name && !std::strstr(name, "CPU"); }

// (D, T, B) → (dh, T, H, B), contiguous.
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * x, int64_t n_heads) {
    // Splits D into dh × H, giving (dh, H, T, B), then swaps heads and time. The permute is just a
    // view, so ggml_cont makes the contiguous copy.
    ggml_tensor * x4 = ggml_reshape_4d(ctx, x, x->ne[0] / n_heads, n_heads, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, x4, 0, 2, 1, 3));
}

// One stride-2 convolution with bias and ReLU, its padding frames zeroed by the stage mask.
ggml_tensor * subsample(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias, int padding,
                        ggml_tensor * mask) {
    x = conv1d_im2col(ctx, kernel, x, 2, padding, 1);
    // The bias becomes (1, C, 1), so that one value per channel is broadcast over time and batch.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, bias, 1, ggml_nelements(bias), 1)));
    return mask ? ggml_mul(ctx, x, mask) : x;
}

// Queries and keys from the rotated input, values from the plain one; masked batches and CPU back
// ends take the explicit soft-max form.
ggml_tensor * rotary_attention(ggml_context * ctx, ggml_tensor * a, ggml_tensor * positions,
                               const GigaamBlockWeights & w, int64_t n_heads, bool flash, ggml_tensor * pad_mask) {
    const int64_t d = a->ne[0], t = a->ne[1], b = a->ne[2];
    // The usual 1/√dh: d = 256 with 4 heads has dh = 64 and a scale of 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / n_heads));
    ggml_tensor * r = rope_neox_hidden(ctx, a, positions, n_heads, kRotaryBase);
    ggml_tensor * q = heads(ctx, linear(ctx, w.linear_q_w, w.linear_q_b, r), n_heads);
    ggml_tensor * k = heads(ctx, linear(ctx, w.linear_k_w, w.linear_k_b, r), n_heads);
    ggml_tensor * v = heads(ctx, linear(ctx, w.linear_v_w, w.linear_v_b, a), n_heads);
    ggml_tensor * out;
    // The flash call is given no mask, so a padded batch must take the other branch.
    if (flash && !pad_mask) {
        out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // (dh, H, T, B)
        ggml_prec_set_acc(out, GGML_PREC_F32);
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // (T_k, T_q, H, B)
        // The mask is (T, 1, 1, B) and broadcasts over queries and heads. It is added before the
        // soft-max applies `scale`, so finite mask values are scaled along with the scores.
        if (pad_mask) scores = ggml_add(ctx, scores, pad_mask);
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension, so time is moved there. The product is (dh,
        // T, H, B), and the last permute brings it to (dh, H, T, B), the layout the flash branch
        // gives.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // (T, dh, H, B)
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
    }
    return linear(ctx, w.linear_out_w, w.linear_out_b, ggml_reshape_3d(ctx, out, d, t, b));
}

void set_positions(ggml_tensor * positions) {
    // Null when the model has no blocks, as the builder then returns before creating the input.
    if (!positions) return;
    std::vector<int32_t> p(static_cast<size_t>(positions->ne[0]));
    std::iota(p.begin(), p.end(), 0);
    ggml_backend_tensor_set(positions, p.data(), 0, p.size() * sizeof(int32_t));
}

// Must run after the compute and before the scheduler is reset, while the tensors still hold this
// run's values. Taps that the graph lacks are skipped.
void dump_taps(const GigaamEncoderGraph & g) {
    const auto dump = [](const char * name, const ggml_tensor * t, const char * stage) {
        if (t) dump_tensor(name, t, stage);
    };
    dump("enc.subsample.out", g.subsample_out, "encoder.subsample");
    dump("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    dump("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    if (!g.block_outputs.empty()) dump("enc.block.0.out", g.block_outputs.front(), "encoder.block.0");
    for (const auto & [index, stage] :
         {std::pair{g.mid_block, "encoder.block.mid"}, {g.last_block, "encoder.block.last"}}) {
        // A one-block model has mid_block = -1, which is passed over here.
        if (index < 0 || index >= static_cast<int32_t>(g.block_outputs.size())) continue;
        const std::string name = "enc.block." + std::to_string(index) + ".out";
        dump(name.c_str(), g.block_outputs[static_cast<size_t>(index)], stage);
    }
    dump("enc.out", g.dump_out, "encoder.out");
}

}  // namespace

int64_t subsampled_once(int64_t n, int32_t kernel) {
    // For an odd kernel the span is n - 1 and the result is n / 2 rounded up: n = 100 with kernel
    // 5 gives 100 + 4 - 5 = 99, then 99 / 2 + 1 = 50. A negative span is caught below because -1 /
    // 2 truncates to 0 and would count as one frame.
    const int64_t span = n + 2 * ((kernel - 1) / 2) - kernel;
    return n < 1 || kernel < 1 || span < 0 ? 0 : span / 2 + 1;
}

// With kernel 5, 100 mel frames become 50 and then 25, and 101 become 51 and then 26.
int64_t encoder_frame_count(int64_t n_mel_frames, int32_t kernel) {
    return subsampled_once(subsampled_once(n_mel_frames, kernel), kernel);
}

// Failure shows as null fields in the returned struct, so callers check mel_in, output and graph
// before use.
GigaamEncoderGraph build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHparams & hp,
                                       int n_frames, const char * backend_name, int batch, bool masked) {
    GigaamEncoderGraph g;
    if (!ctx || n_frames < 1) {
        log_message(kLogError, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                    n_frames);
        return g;
    }
    // A single utterance has no padding to hide, and dropping the mask leaves flash attention open
    // to it.
    if (batch < 2) {
        batch = 1;
        masked = false;
    }
    const int64_t n_heads = hp.n_heads, b = batch;
    const int64_t t1 = subsampled_once(n_frames, hp.subs_kernel_size), t = subsampled_once(t1, hp.subs_kernel_size);
    g.mel_in = new_input(ctx, GGML_TYPE_F32, "mel.in", n_frames, hp.num_mels, b);
    if (!g.mel_in) {
        log_message(kLogError, "gigaam encoder: failed to allocate mel_in tensor");
        return g;
    }
    if (t < 1) {
        log_message(kLogError, "gigaam encoder: %d feature frames give no encoder frame", n_frames);
        return g;
    }

    // Subsampling by 4; the stage masks keep each stage's padding frames at zero.
    if (masked) {
        g.stage_mask_1 = new_input(ctx, GGML_TYPE_F32, "enc.pre_encode.mask_s1", t1, 1, b);
        g.stage_mask_2 = new_input(ctx, GGML_TYPE_F32, "enc.pre_encode.mask_s2", t, 1, b);
    }
    const int padding = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor * x = subsample(ctx, g.mel_in, w.pre_conv0_w, w.pre_conv0_b, padding, g.stage_mask_1);
    x = subsample(ctx, x, w.pre_conv2_w, w.pre_conv2_b, padding, g.stage_mask_2);
    // The convolutions work on (T, D, B); the blocks want the feature dimension first.
    x = name_tensor(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.subsample.out");  // (D, T, B)
    g.subsample_out = x;
    dump_mark_output(x);

    // Without blocks the subsampled frames are the output, and `encoded` and `positions` stay
    // null.
    if (w.blocks.empty()) {
        g.output = x;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }

    // Conformer blocks; in a batch of differing lengths the pad masks keep padding out of attention
    // and convolution.
    if (masked) {
        // The batch sits on a different axis in each mask: attention scores have heads as their
        // third dimension, the convolution's data does not.
        g.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, "enc.attn_pad_mask", t, 1, 1, b);
        g.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, "enc.conv_pad_mask", t, 1, b, 1);
    }
    g.positions = new_input(ctx, GGML_TYPE_I32, "enc.positions", t);
    const bool flash = flash_backend(backend_name);
    ConformerAttnOptions conv;
    conv.d_model = hp.d_model;
    conv.n_heads = hp.n_heads;
    conv.conv_kernel = hp.conv_kernel;
    conv.use_flash = flash;
    conv.conv_paths.direct_pointwise = use_direct_pointwise(backend_name);
    conv.conv_paths.direct_depthwise = true;
    conv.conv_layer_norm = true;
    conv.conv_pad_mask = g.conv_pad_mask;

    const int32_t n_layers = static_cast<int32_t>(w.blocks.size());
    // 16 layers give 7 and 15.
    g.mid_block = n_layers / 2 - 1;
    g.last_block = n_layers - 1;
    for (int32_t i = 0; i < n_layers; ++i) {
        const GigaamBlockWeights & bw = w.blocks[static_cast<size_t>(i)];
        x = ff_half_step(ctx, x, bw.norm_ff1_w, bw.norm_ff1_b, bw.ff1_linear1_w, bw.ff1_linear1_b, bw.ff1_linear2_w,
                         bw.ff1_linear2_b);
        ggml_tensor * a = layer_norm(ctx, x, bw.norm_attn_w, bw.norm_attn_b);
        // Attention and convolution see a normalised copy, while their result is added to the
        // unnormalised x. The norm closing the block is applied to the sum itself, so
        // block_outputs hold normalised values.
        x = ggml_add(ctx, x, rotary_attention(ctx, a, g.positions, bw, n_heads, flash, g.attn_pad_mask));
        if (i == 0) g.block0_after_attn = name_tensor(x, "enc.block.0.after_attn");
        x = ggml_add(ctx, x, conformer::conv_module(ctx, layer_norm(ctx, x, bw.norm_conv_w, bw.norm_conv_b), bw, conv));
        if (i == 0) g.block0_after_conv = name_tensor(x, "enc.block.0.after_conv");
        x = ff_half_step(ctx, x, bw.norm_ff2_w, bw.norm_ff2_b, bw.ff2_linear1_w, bw.ff2_linear1_b, bw.ff2_linear2_w,
                         bw.ff2_linear2_b);
        x = layer_norm(ctx, x, bw.norm_out_w, bw.norm_out_b);
        g.block_outputs.push_back(x);
        if (i == 0 || i == g.mid_block || i == g.last_block) {
            name_tensor(x, ("enc.block." + std::to_string(i) + ".out").c_str());
            dump_mark_output(x);
        }
    }
    dump_mark_output(g.block0_after_attn);
    dump_mark_output(g.block0_after_conv);

    // The output, frame-major per utterance.
    g.encoded = name_tensor(x, "rnnt.encoded");
    // Marking it as an output stops the allocator from reusing its memory for later nodes; encode
    // reads it after the compute.
    ggml_set_output(g.encoded);
    g.output = g.encoded;
    if (dump_enabled()) {
        // The dump copy is (T, D, B) and becomes the graph's root; `encoded` is still computed
        // because the copy depends on it.
        g.dump_out = name_tensor(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");
        dump_mark_output(g.dump_out);
        g.output = g.dump_out;
    }
    g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Makes sure of a scheduler, drops the previous graph's allocation and allocates this one. Tensors
// of an earlier graph must not be read afterwards.
sornak_status prepare_sched(GigaamSession & s, const GigaamModel & m, ggml_cgraph * graph) {
    if (const sornak_status st = s.ensure_run_scheduler(m.backends.backends, kEncoderGraphNodes, "gigaam");
        st != SORNAK_STATUS_OK)
        return st;
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, graph, "gigaam", kAllocSite, -1)) {
        log_message(kLogError, "gigaam: encoder graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    return SORNAK_STATUS_OK;
}

// `features` must hold n_frames × num_mels values with the frames of one mel band adjacent, as
// mel_in has n_frames as its first dimension. `t_enc`, `d` and `out` are written only on success.
sornak_status encode(GigaamSession & s, const GigaamModel & m, const float * features, int n_frames, bool taps,
                     std::vector<float> * out, int * t_enc, int * d) {
    // The old handle belongs to the context reset next, so it is cleared before any return.
    s.enc_out = nullptr;
    if (!s.reset_run_context(kEncoderContextBytes)) {
        log_message(kLogError, "gigaam: compute context allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const GigaamEncoderGraph g =
        build_encoder_graph(s.run_ctx, m.weights, m.hparams, n_frames, m.backend_name.c_str(), 1, false);
    if (!g.mel_in || !g.output || !g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (const sornak_status st = prepare_sched(s, m, g.graph); st != SORNAK_STATUS_OK) return st;

    ggml_backend_tensor_set(g.mel_in, features, 0, ggml_nbytes(g.mel_in));
    if (taps) dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    set_positions(g.positions);
    const int64_t start = now_us();
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "gigaam: graph_compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // Covers the compute alone, without graph building, allocation or read-back.
    s.encode_us = now_us() - start;
    if (taps) dump_taps(g);

    s.enc_out = g.encoded;
    if (!g.encoded) {
        log_message(kLogError, "gigaam: rnnt.encoded missing");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    *t_enc = static_cast<int>(g.encoded->ne[1]);
    *d = static_cast<int>(g.encoded->ne[0]);
    // The first dimension is D, so frame t starts at t · d, the row layout the host decoders take.
    out->resize(static_cast<size_t>(*t_enc) * static_cast<size_t>(*d));
    ggml_backend_tensor_get(g.encoded, out->data(), 0, out->size() * sizeof(float));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::gigaam
