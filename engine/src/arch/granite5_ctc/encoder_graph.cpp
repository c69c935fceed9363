/*
 * Builds and runs the graph that takes mel features to encoder output and CTC logits. A plan made
 * first groups the blocks into stages of equal frame count, since each halving changes the block
 * split, the masks and the zero fill. Graph building creates one set of inputs per stage, and the
 * run then allocates the graph, fills those inputs from the same plan, computes, and dumps the
 * kept tensors. The plan and the tensor pointers travel together in the EncoderGraph.
 */
#include "arch/granite5_ctc/encoder_graph.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>

#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_inputs.h"
#include "graph/convolution.h"
#include "graph/helpers.h"
#include "graph/shaw_attention.h"

namespace sornak::granite5_ctc {
namespace {

constexpr float kNormEps = 1e-5f;
// Used both for the graph and for the scheduler that runs it, so the scheduler has room for
// whatever the graph can hold.
constexpr size_t kGraphNodes = 16384;
constexpr size_t kContextBytes = size_t{16} << 20;
constexpr int kAllocSite = 300;

std::string indexed(const char * format, size_t i) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, i);
    return buffer;
}

// Names the tensor and keeps it for the dumps.
ggml_tensor * tap(EncoderGraph & g, ggml_tensor * t, const std::string & name, bool keep) {
    // The name is set whether or not the tensor is kept. The tensor itself comes back unchanged,
    // so a call can wrap an expression or stand alone.
    ggml_set_name(t, name.c_str());
    if (!keep) return t;
    dump_mark_output(t);
    g.dumps.emplace_back(name, t);
    return t;
}

// The stages of every block and the output lengths; false (logged) when a subsampling block has
// fewer than two frames to halve.
bool plan_stages(const Granite5CtcHparams & hp, int64_t t_in, const std::vector<int32_t> & lengths, EncoderGraph & g) {
    // No lengths means one utterance that fills all the frames.
    std::vector<int32_t> working = lengths.empty() ? std::vector<int32_t>{static_cast<int32_t>(t_in)} : lengths;
    int64_t t = t_in;
    const int32_t c = hp.context_size;
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        // A stage is opened only when the frame count has changed, so blocks between two halvings
        // share one. With 1000 frames, a context of 200 and a halving in block 3, blocks 0 to 3
        // use a stage of 1000 frames in 5 blocks, and the later ones a stage of 500 frames in 3
        // blocks.
        if (g.stages.empty() || g.stages.back().frames != t) {
            EncoderStage s;
            s.frames = t;
            s.n_blocks = static_cast<int32_t>((t + c - 1) / c);
            // Copied before the halving below, so each stage keeps the lengths at its own frame
            // rate.
            s.lengths = working;
            g.stages.push_back(std::move(s));
        }
        // A halving block belongs to the stage before the halving, because its attention still
        // runs at the old rate.
        g.block_stage.push_back(static_cast<int32_t>(g.stages.size() - 1));
        if (!hp.subsamples(b)) continue;
        // Lengths round down just as the frame count does, so 7 frames become 3.
        for (int32_t & l : working) l /= 2;
        if (t < 2) {
            log_message(kLogError,
                        "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                        "block %d (T_enc=%d)",
                        b, static_cast<int>(t_in));
            return false;
        }
        t /= 2;
    }
    g.t_enc = t;
    g.out_lengths = working;
    return true;
}

// LN, pointwise to 2·E·D, GLU, (masked), depthwise over time (stride 2 when subsampling), the
// folded batch norm, SiLU, pointwise back to D.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const granite_family::EncoderBlockWeights & w,
                          const EncoderStage & stage, int kernel, bool halve) {
    ggml_tensor * h = linear(ctx, w.pointwise1_w, w.pointwise1_b, layer_norm(ctx, x, w.norm_conv_w, w.norm_conv_b));
    // The pointwise layer gives twice the inner width: the first half is the signal, and the
    // second half, offset by inner elements, becomes its sigmoid gate.
    const int64_t inner = h->ne[0] / 2, frames = h->ne[1], batch = h->ne[2];
    ggml_tensor * a = ggml_view_3d(ctx, h, inner, frames, batch, h->nb[1], h->nb[2], 0);
    ggml_tensor * gate = ggml_view_3d(ctx, h, inner, frames, batch, h->nb[1], h->nb[2], inner * h->nb[0]);
    h = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));
    // Padding frames are zeroed before the depthwise convolution, whose kernel would otherwise
    // carry them into the last real frames of a shorter utterance.
    if (stage.frame_mask) h = ggml_mul(ctx, h, stage.frame_mask);

    // The convolution runs along the first dimension, so time is moved there. The permuted view is
    // made contiguous because the reshape below requires it.
    ggml_tensor * time_major = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // (T, E·D, B)
    ggml_tensor * k4 = ggml_reshape_4d(ctx, w.depthwise_w, w.depthwise_w->ne[0], 1, 1, inner);
    ggml_tensor * y4 = ggml_reshape_4d(ctx, time_major, frames, 1, inner, batch);
    // Padding by half the kernel keeps the length at stride 1 for an odd kernel. At stride 2 it
    // rounds up: with kernel 15 and padding 7, 8 frames give 4 and 7 frames also give 4.
    ggml_tensor * y = conv_direct_f32(ctx, k4, y4, halve ? 2 : 1, 1, (kernel - 1) / 2, 0, 1, 1);
    y = ggml_reshape_3d(ctx, y, y->ne[0], inner, batch);
    y = ggml_silu(ctx, scale_shift(ctx, y, w.bn_scale, w.bn_shift));
    y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // (E·D, T', B)
    return linear(ctx, w.pointwise2_w, w.pointwise2_b, y);
}

// x + y, or for a halving block the frame-pair average of x plus y cut to as many frames.
ggml_tensor * conv_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * y, bool halve) {
    if (!halve) return ggml_add(ctx, x, y);
    // An odd last frame has no partner and is left out of the residual. For 7 frames the pairs are
    // 0-1, 2-3 and 4-5, and the convolution's 4 frames are cut to 3 so that the sum has matching
    // shapes.
    const int64_t d = x->ne[0], pairs = x->ne[1] / 2, batch = x->ne[2];
    // Doubling the row stride skips every second frame without copying; the odd view starts one
    // row later.
    ggml_tensor * even = ggml_view_3d(ctx, x, d, pairs, batch, 2 * x->nb[1], x->nb[2], 0);
    ggml_tensor * odd = ggml_view_3d(ctx, x, d, pairs, batch, 2 * x->nb[1], x->nb[2], x->nb[1]);
    ggml_tensor * r = ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
    if (y->ne[1] > pairs) y = ggml_view_3d(ctx, y, d, pairs, batch, y->nb[1], y->nb[2], 0);
    return ggml_add(ctx, r, y);
}

}  // namespace

// The run copies as many values as the position input holds, so the result must have at least 2c -
// 1 entries.
std::vector<int32_t> relative_position_rows(int32_t c, int32_t p) { return granite_conformer::relative_rows(c, p); }

// One c by c slice per attention block, with an utterance's blocks consecutive and the utterances
// one after another, which is the layout of the mask input. With c = 4, 6 frames and a length of
// 5, the first block is open, and the second lets only key 0 through, masking both the padding
// frame and the zero fill.
std::vector<float> block_pad_mask(int32_t c, int64_t frames, const std::vector<int32_t> & lengths) {
    if (c < 1 || frames < 1) return {};
    const int64_t n_blocks = (frames + c - 1) / c;
    const size_t batch = std::max<size_t>(1, lengths.size()), slice = static_cast<size_t>(c) * static_cast<size_t>(c);
    std::vector<float> mask(batch * static_cast<size_t>(n_blocks) * slice, 0.0f);
    for (size_t u = 0; u < batch; ++u) {
        const int64_t length = lengths.empty() ? frames : std::min<int64_t>(lengths[u], frames);
        for (int64_t j = 0; j < n_blocks; ++j) {
            // The clamp handles blocks entirely inside the utterance (all c keys valid) and
            // entirely past its end (none valid).
            const int64_t valid = std::clamp<int64_t>(length - int64_t{c} * j, 0, c);
            float * block = mask.data() + (u * static_cast<size_t>(n_blocks) + static_cast<size_t>(j)) * slice;
            // Each row gets the same columns masked: padding is hidden as a key, whichever frame
            // is asking.
            for (int32_t r = 0; r < c; ++r)
                for (int64_t k = valid; k < c; ++k)
                    block[static_cast<size_t>(r) * c + static_cast<size_t>(k)] = kKeyMaskPadding;
        }
    }
    return mask;
}

std::vector<float> frame_valid_mask(int64_t frames, const std::vector<int32_t> & lengths) {
    if (frames < 1) return {};
    const size_t batch = std::max<size_t>(1, lengths.size()), t = static_cast<size_t>(frames);
    std::vector<float> mask(batch * t, 0.0f);
    for (size_t u = 0; u < batch; ++u) {
        // The clamp keeps the count inside this utterance's row, and keeps a negative length from
        // turning huge in the unsigned cast below.
        const int64_t length = lengths.empty() ? frames : std::clamp<int64_t>(lengths[u], 0, frames);
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(u * t), static_cast<size_t>(length), 1.0f);
    }
    return mask;
}

// The returned value has no graph when the arguments do not fit, the plan fails or attention
// cannot be built, so the caller must test built() before using its tensors.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Granite5CtcWeights & w, const Granite5CtcHparams & hp,
                                 int64_t t, const std::vector<int32_t> & lengths) {
    EncoderGraph g;
    g.batch = lengths.empty() ? 1 : static_cast<int32_t>(lengths.size());
    if (!ctx || t < 1 || w.blocks.size() != static_cast<size_t>(hp.n_layers) || !plan_stages(hp, t, lengths, g))
        return g;
    const bool dumping = dump_enabled();
    const int32_t c = hp.context_size, d = hp.hidden;
    // When this is false the frame masks stay null and the multiplications by them are left out of
    // the graph.
    const bool lengths_differ =
        std::any_of(lengths.begin(), lengths.end(), [&](int32_t l) { return l != lengths.front(); });

    // Inputs. Each frame rate between halvings has its own block pad mask, zeros to fill its last
    // block of C frames when the frames fall short, and a frame mask when the lengths differ.
    g.mel_in = new_input(ctx, GGML_TYPE_F32, "mel.in", hp.input_dim, t, g.batch);
    // Offsets between two frames of one block run from -(c - 1) to c - 1, which makes 399 entries
    // for a context of 200.
    g.pos_rows = new_input(ctx, GGML_TYPE_I32, "enc.pos_rows", 2 * int64_t{c} - 1);
    for (size_t s = 0; s < g.stages.size(); ++s) {
        EncoderStage & st = g.stages[s];
        // Frames are filled up to whole blocks: 500 frames with a context of 200 take 3 blocks, or
        // 600 frames, of which 100 are zero fill. When the frames divide evenly no fill input is
        // made, and the pointer stays null.
        const int64_t padded = int64_t{st.n_blocks} * c;
        st.pad_mask =
            new_input(ctx, GGML_TYPE_F32, indexed("enc.pad_mask.%zu", s).c_str(), c, c, int64_t{st.n_blocks} * g.batch);
        if (st.frames < padded)
            st.zero_pad =
                new_input(ctx, GGML_TYPE_F32, indexed("enc.zero_pad.%zu", s).c_str(), d, padded - st.frames, g.batch);
        if (lengths_differ)
            st.frame_mask =
                new_input(ctx, GGML_TYPE_F32, indexed("enc.frame_mask.%zu", s).c_str(), 1, st.frames, g.batch);
    }

    // Input projection; a padded batch's padding frames start at zero.
    ggml_tensor * x = linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
    if (g.stages[0].frame_mask) x = ggml_mul(ctx, x, g.stages[0].frame_mask);
    tap(g, x, "enc.input_linear.out", dumping);

    // Per-block intermediates only up to one block past the last halving one.
    const int32_t detailed = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    for (int32_t b = 0; b < hp.n_layers; ++b) {
        const granite_family::EncoderBlockWeights & bw = w.blocks[static_cast<size_t>(b)];
        const EncoderStage & st = g.stages[static_cast<size_t>(g.block_stage[static_cast<size_t>(b)])];
        const bool halve = hp.subsamples(b), detail = dumping && b <= detailed;
        const auto name = [b](const char * stage) { return "enc.block." + std::to_string(b) + "." + stage; };

        x = ff_half_step(ctx, x, bw.norm_ff1_w, bw.norm_ff1_b, bw.ff1_up_w, bw.ff1_up_b, bw.ff1_down_w, bw.ff1_down_b);
        tap(g, x, name("post_ff1"), detail);
        const ShawAttnWeights attn{bw.norm_attn_w,  bw.norm_attn_b, bw.attn_q_w,  bw.attn_kv_w,
                                   bw.attn_rel_pos, bw.attn_out_w,  bw.attn_out_b};
        ggml_tensor * a = granite_conformer::shaw_block_attn(
            ctx, x, st.zero_pad, nullptr, st.pad_mask, attn, hp.n_heads, hp.head_dim, kNormEps,
            granite_conformer::pack_blocks(st.n_blocks, c), st.frames, g.pos_rows);
        // The half-built graph is dropped whole, so the caller sees an unbuilt one.
        if (!a) return EncoderGraph{};
        x = tap(g, ggml_add(ctx, x, a), name("post_attn"), detail);
        ggml_tensor * y = conv_module(ctx, x, bw, st, hp.conv_kernel_size, halve);
        // The same halve flag must go to the convolution and the residual, or their frame counts
        // would differ. What follows in this block already runs at the halved rate, and the next
        // block picks up the matching stage.
        x = tap(g, conv_residual(ctx, x, y, halve), name("post_conv"), detail);
        x = ff_half_step(ctx, x, bw.norm_ff2_w, bw.norm_ff2_b, bw.ff2_up_w, bw.ff2_up_b, bw.ff2_down_w, bw.ff2_down_b);
        tap(g, x, name("post_ff2"), detail);
        x = tap(g, layer_norm(ctx, x, bw.norm_post_w, bw.norm_post_b), name("out"), dumping);
        // The setting counts blocks from one: a value of 8 acts after the block with index 7.
        if (b + 1 == hp.self_cond_layer) {
            ggml_tensor * mid = nullptr;
            // The mid-stack head uses the same projection weights as the final logits below.
            ggml_tensor * injected = granite_family::ctc_self_condition(ctx, x, w.ctc_proj_w, w.ctc_proj_b,
                                                                        w.ctc_bypass_w, w.ctc_bypass_b, &mid);
            tap(g, mid, "enc.ctc.mid_logits", dumping);
            // The injected amount is recovered by subtraction for the dump alone. Without dumping,
            // nothing expands this node into the graph, so it is never computed.
            tap(g, ggml_sub(ctx, injected, x), "enc.ctc.mid_injection", dumping);
            x = injected;
        }
    }

    // The encoder output and its CTC logits, the graph over both and the dumps' taps.
    g.out = x;
    // This may rename a tensor that was tapped as the last block's output. The dump list stores
    // its own copy of the name, so the dump keeps the block's name.
    ggml_set_name(g.out, "enc.out");
    // Marking a tensor as output keeps the allocator from reusing its memory for later nodes, so
    // it can be read after the run.
    ggml_set_output(g.out);
    g.logits = linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x);
    ggml_set_name(g.logits, "enc.ctc_logits");
    ggml_set_output(g.logits);
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (!g.graph) {
        log_message(kLogError, "granite5_ctc encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.out);
    // Some taps lie off the path to the logits, so each must be expanded on its own to be
    // computed.
    for (const auto & [dump_name, t_dump] : g.dumps) ggml_build_forward_expand(g.graph, t_dump);
    return g;
}

// The order matters: the context is reset before the graph is built in it, the scheduler allocates
// before inputs are written, and inputs are written before computing. The tensors handed back
// through g live in the session's run context and must not be used once that is reset again.
sornak_status encode(Granite5CtcSession & s, const Granite5CtcModel & m, int64_t t,
                     const std::vector<int32_t> & lengths, EncoderGraph * g) {
    const Granite5CtcHparams & hp = m.hparams;
    if (!s.reset_run_context(kContextBytes)) {
        log_message(kLogError,
                    "granite5_ctc: compute context allocation failed — out of memory. Split long audio into shorter "
                    "segments, or use a smaller batch.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    *g = build_encoder_graph(s.run_ctx, m.weights, hp, t, lengths);
    if (!g->built()) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (const sornak_status st = s.ensure_run_scheduler(m.backends.backends, kGraphNodes, "granite5_ctc");
        st != SORNAK_STATUS_OK)
        return st;
    // Clears the assignments of an earlier graph, which the scheduler must let go of before it
    // allocates a new one.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g->graph, "granite5_ctc", kAllocSite, t)) {
        log_message(kLogError,
                    "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into shorter "
                    "segments, or use a smaller batch.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Inputs: features, position rows, and each stage's masks and zero fill.
    if (s.features.size() < static_cast<size_t>(ggml_nelements(g->mel_in))) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Copies the tensor's full byte size, which the size test just before has shown the features
    // can supply.
    ggml_backend_tensor_set(g->mel_in, s.features.data(), 0, ggml_nbytes(g->mel_in));
    const std::vector<int32_t> rows = relative_position_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(g->pos_rows, rows.data(), 0, ggml_nbytes(g->pos_rows));
    for (const EncoderStage & st : g->stages) {
        // A run without lengths passes an empty list, so the masks cover one utterance using all
        // the stage's frames. Otherwise each stage uses the lengths already halved to its rate.
        const std::vector<int32_t> & stage_lengths = lengths.empty() ? std::vector<int32_t>{} : st.lengths;
        const std::vector<float> pad = block_pad_mask(hp.context_size, st.frames, stage_lengths);
        ggml_backend_tensor_set(st.pad_mask, pad.data(), 0, ggml_nbytes(st.pad_mask));
        if (st.frame_mask) {
            const std::vector<float> valid = frame_valid_mask(st.frames, stage_lengths);
            ggml_backend_tensor_set(st.frame_mask, valid.data(), 0, ggml_nbytes(st.frame_mask));
        }
        // Freshly allocated backend memory holds arbitrary values, so the fill has to be written
        // out as zeros.
        if (st.zero_pad) {
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(st.zero_pad)), 0.0f);
            ggml_backend_tensor_set(st.zero_pad, zeros.data(), 0, ggml_nbytes(st.zero_pad));
        }
    }
    const int64_t t0 = now_us();
    if (compute_graph(s.run_sched, g->graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "granite5_ctc: graph_compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // Covers the computation only, not building, allocation or the input copies.
    s.encode_us = now_us() - t0;
    if (dump_enabled())
        for (const auto & [name, tensor] : g->dumps) dump_tensor(name.c_str(), tensor, "encoder");
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite5_ctc
