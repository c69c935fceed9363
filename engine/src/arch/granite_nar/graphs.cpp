/*
 * Three builders turn weights and sizes into ggml graph descriptions; no tensor is computed here.
 * Each one checks its arguments, creates named inputs for the caller to fill, chains the layers,
 * marks its results as outputs and stores the graph pointer last. A null `graph` is therefore the
 * sign of failure, even when other fields of the record are already set. The shapes link the
 * stages: the encoder's `captures` fit the projector's `enc_in`, and the projector's `output` fits
 * the decoder's `audio_in`. Long arg-max results leave as lists of chunks, whose order is the
 * order of the windows or slots.
 */
#include "arch/granite_nar/graphs.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <string>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/helpers.h"
#include "graph/shaw_attention.h"
#include "granite/qformer.h"

namespace sornak::granite_nar {
namespace {

// Upper bounds on graph size. Views, reshapes and casts count as nodes too, so adding steps to a
// block uses up this room once per layer.
constexpr int kEncoderGraphNodes = 16384;
constexpr int kProjectorGraphNodes = 4096;
constexpr int kDecoderGraphNodes = 16384;
constexpr float kMinWindowMass = 1e-9f;

// A graph of `nodes` nodes, or null when the context has no room for it.
ggml_cgraph * new_graph(ggml_context * ctx, size_t nodes) {
    // Room is measured before the allocation, so a full context becomes a null that the builders
    // can log and return.
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < ggml_graph_overhead_custom(nodes, false)) return nullptr;
    return ggml_new_graph_custom(ctx, nodes, false);
}

ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Columns first … first + n − 1 of a [rows, cols] tensor.
ggml_tensor * columns(ggml_context * ctx, ggml_tensor * t, int64_t first, int64_t n) {
    // A view shares the data of `t` and keeps its column stride, so no copy is made and `t` must
    // be two-dimensional.
    return ggml_view_2d(ctx, t, t->ne[0], n, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
}

// The arg-max of every column of w · x (+ b), in chunks of kArgmaxChunk columns.
std::vector<ggml_tensor *> chunked_argmax(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    // The scores of one chunk are needed only until its arg-max is taken, so peak memory follows
    // classes × 256 instead of classes × all columns.
    std::vector<ggml_tensor *> out;
    for (int64_t first = 0; first < x->ne[1]; first += kArgmaxChunk) {
        // The last chunk takes what is left: 600 columns give chunks of 256, 256 and 88.
        const int64_t n = std::min(kArgmaxChunk, x->ne[1] - first);
        ggml_tensor * ids = ggml_argmax(ctx, linear(ctx, w, b, columns(ctx, x, first, n)));
        // The output flag keeps the allocator from reusing this buffer for later nodes, so the ids
        // can still be read after the run.
        ggml_set_output(ids);
        out.push_back(ids);
    }
    return out;
}

// Blank probability p of every frame of the CTC head: windows of E frames, each frame weighted by
// 1 − p, their mass and the frames pooled by weight ÷ mass; the BPE class of each window.
void bpe_window_head(ggml_context * ctx, ggml_tensor * x, ggml_tensor * blank, const GraniteNarWeights & w, int32_t e,
                     EncoderGraph * g) {
    const int64_t t = x->ne[1], h = x->ne[0];
    // Rounds up to whole windows: T = 10 frames with E = 4 give nw = 3 windows and pad = 2.
    const int64_t nw = (t + e - 1) / e, pad = nw * e - t;
    ggml_tensor * weight = ggml_scale_bias(ctx, blank, -1.0f, 1.0f);  // [T]
    if (pad > 0) {
        // Padding is applied after 1 − p is formed, so padded frames weigh 0 and add nothing to
        // the mass or to the pooled row. Padding `blank` itself with zeros would have given them
        // full weight.
        weight = ggml_pad(ctx, weight, static_cast<int>(pad), 0, 0, 0);
        x = ggml_pad(ctx, x, 0, static_cast<int>(pad), 0, 0);
    }
    weight = ggml_reshape_2d(ctx, weight, e, nw);
    g->window_mass = name_tensor(ggml_sum_rows(ctx, weight), "enc.bpe_window_mass");  // [1, nw]
    ggml_set_output(g->window_mass);
    // Weights 0.6, 0.2, 0 and 0 have mass 0.8 and shares 0.75, 0.25, 0 and 0. The clamp only
    // guards the division for a window that is all blank, whose pooled row then stays near zero;
    // the mass handed out is the unclamped one.
    ggml_tensor * share = ggml_div(ctx, weight, ggml_clamp(ctx, g->window_mass, kMinWindowMass, FLT_MAX));
    // Per window: its frames (E, H) weighted by the shares (E, 1).
    ggml_tensor * frames = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, h, e, nw), 1, 0, 2, 3));
    ggml_tensor * pooled = ggml_mul_mat(ctx, frames, ggml_reshape_3d(ctx, share, e, 1, nw));  // [H, 1, nw]
    pooled = dump_tap(ggml_reshape_2d(ctx, pooled, h, nw), "enc.bpe_pooled");
    g->taps.push_back(pooled);
    g->bpe_argmax = chunked_argmax(ctx, w.ctc_bpe_w, w.ctc_bpe_b, pooled);
    g->n_windows = static_cast<int32_t>(nw);
}

// The Q-Former's queries (Ph, Q, nwp) through one block over the windows' keys and values source
// kv (Ph, Bs, nwp).
ggml_tensor * qformer_block(ggml_context * ctx, ggml_tensor * s, ggml_tensor * kv, const ProjectorBlock & b,
                            const GraniteNarHparams & hp) {
    const float eps = hp.prj_layernorm_eps;
    // The division is exact because build_projector_graph rejects a head count that does not
    // divide the hidden width.
    const int64_t heads = hp.prj_n_heads, width = hp.prj_hidden / hp.prj_n_heads;
    // The norm is applied to the input of each sub-step while the residual adds the unnormed rows.
    // `kv` gets no norm here, and the same `kv` serves all the blocks.
    ggml_tensor * y = layer_norm_eps(ctx, s, b.norm_attn_w, b.norm_attn_b, eps);
    ggml_tensor * a = granite_family::qformer_attention(
        ctx, linear(ctx, b.q_w, b.q_b, y), linear(ctx, b.k_w, b.k_b, kv), linear(ctx, b.v_w, b.v_b, kv), heads, width);
    a = ggml_add(ctx, s, linear(ctx, b.o_w, b.o_b, a));
    ggml_tensor * f = layer_norm_eps(ctx, a, b.norm_ffn_w, b.norm_ffn_b, eps);
    f = linear(ctx, b.fc2_w, b.fc2_b, ggml_silu(ctx, linear(ctx, b.fc1_w, b.fc1_b, f)));
    return ggml_add(ctx, a, f);
}

}  // namespace

std::vector<int32_t> relative_position_rows(int32_t c, int32_t max_pos_emb) {
    return granite_conformer::relative_rows(c, max_pos_emb);
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHparams & hp,
                                 int32_t t, bool flash, const char * backend_name) {
    (void)flash;  // the block attention has no fused form
    EncoderGraph g;
    if (!ctx || t < 1) {
        log_message(kLogError, "granite_nar encoder: invalid arg (T=%d)", t);
        return g;
    }
    // With 16 blocks `mid` is 8, and the CTC head sits behind block 7. A single block gives mid =
    // 0, which i + 1 never equals, so no CTC head would be built.
    const int n_layers = static_cast<int>(w.enc_blocks.size()), mid = n_layers / 2;
    g.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel_in", hp.enc_input_dim, t);
    // One set of attention inputs is made for the whole stack and shared by its blocks, so the
    // caller fills it once.
    g.attention = granite_family::new_block_attention(ctx, t, hp.enc_hidden, hp.enc_context_size, hp.enc_n_heads,
                                                      hp.enc_head_dim);
    const ConformerAttnOptions conv = granite_family::conv_options(hp.enc_conv_kernel, backend_name);
    ggml_tensor * x = dump_tap(linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in), "enc.input_linear.out");
    g.taps.push_back(x);
    // The set merges duplicates in short stacks: two blocks give {0, 1}. An entry of −1 matches no
    // block.
    const std::set<int> tapped = {0, mid - 1, mid, n_layers - 1};
    // One slot per configured entry, so the concatenation keeps the order of `layer_indices` and
    // an index listed twice is captured twice.
    std::vector<ggml_tensor *> slots(hp.layer_indices.size(), nullptr);
    for (int i = 0; i < n_layers; ++i) {
        granite_family::BlockSteps steps;
        x = granite_family::encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(i)], g.attention, conv, &steps);
        if (!x) return g;
        if (i == 0)
            for (const auto & [tap, name] : {std::pair{steps.post_ff1, "enc.block.0.post_ff1"},
                                             std::pair{steps.post_attn, "enc.block.0.post_attn"},
                                             std::pair{steps.post_conv, "enc.block.0.post_conv"},
                                             std::pair{steps.post_ff2, "enc.block.0.post_ff2"}})
                g.taps.push_back(dump_tap(tap, name));
        if (tapped.count(i)) {
            const std::string name = "enc.block." + std::to_string(i) + ".out";
            g.taps.push_back(dump_tap(x, name.c_str()));
        }
        if (i + 1 == mid) {
            // The raw logits are the output; their softmax is used for the blank probability and
            // for the feedback into the stack.
            g.ctc_logits = name_tensor(linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x), "enc.ctc_logits");
            ggml_set_output(g.ctc_logits);
            ggml_tensor * p = ggml_soft_max(ctx, g.ctc_logits);
            // Class 0 is the blank of this head. The view picks one value from each column and is
            // thus strided, which is why it is copied before the reshape to one dimension.
            ggml_tensor * blank = ggml_view_2d(ctx, p, 1, t, p->nb[1], 0);
            g.blank_probs = name_tensor(ggml_reshape_1d(ctx, ggml_cont(ctx, blank), t), "enc.mid_blank_probs");
            ggml_set_output(g.blank_probs);
            // The class probabilities are projected back to the hidden width and added, so the
            // later blocks see the intermediate prediction.
            x = ggml_add(ctx, x, linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
        }
        // This runs after the bypass, so a capture of block mid − 1 includes the added projection,
        // while that block's ".out" tap does not. With 16 blocks, entries 4, 8 and −1 take blocks
        // 3, 7 and 15.
        for (size_t k = 0; k < slots.size(); ++k)
            if (captured_block(hp.layer_indices[k], n_layers) == i) slots[k] = x;
    }
    // Here `x` is the output of the last block, whereas the weights come from the blank
    // probabilities in the middle of the stack.
    if (w.ctc_bpe_w && g.blank_probs && hp.bpe_pool_window > 0)
        bpe_window_head(ctx, x, g.blank_probs, w, hp.bpe_pool_window, &g);
    // A slot is still null when its entry points outside the stack, because captured_block then
    // returned −1, which equals no block number.
    for (size_t k = 0; k < slots.size(); ++k)
        if (!slots[k]) {
            log_message(kLogError, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[k]);
            return g;
        }
    if (slots.empty()) {
        log_message(kLogError, "granite_nar encoder: no layer to capture");
        return g;
    }
    // Joining along dimension 0 stacks the layers within each frame. A single layer is copied, so
    // the name and the output flag go to a tensor of their own.
    ggml_tensor * cat = slots.size() > 1 ? concat_tree(ctx, slots, 0) : ggml_cont(ctx, slots[0]);
    g.captures = name_tensor(cat, "enc.cat_out");
    ggml_set_output(g.captures);
    ggml_cgraph * graph = new_graph(ctx, kEncoderGraphNodes);
    if (!graph) {
        log_message(kLogError, "granite_nar encoder: ggml_new_graph_custom failed");
        g.captures = nullptr;
        return g;
    }
    ggml_build_forward_expand(graph, g.captures);
    // Expanding from the captures reaches only their ancestors. The blank probabilities and the
    // window mass are side branches and would not be computed without their own expansion.
    for (ggml_tensor * out : {g.ctc_logits, g.blank_probs, g.window_mass})
        if (out) ggml_build_forward_expand(graph, out);
    for (ggml_tensor * ids : g.bpe_argmax) ggml_build_forward_expand(graph, ids);
    if (dump_enabled())
        for (ggml_tensor * tap : g.taps) ggml_build_forward_expand(graph, tap);
    g.graph = graph;
    return g;
}

ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHparams & hp,
                                     int32_t t) {
    ProjectorGraph g;
    // Tested before anything is built, since a head count of 0 would make the remainder here and
    // the division in qformer_block fail.
    if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
        log_message(kLogError, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
                    hp.prj_n_heads);
        return g;
    }
    const int32_t bs = hp.prj_block_size, ds = hp.prj_downsample_rate;
    if (!ctx || t < 1 || bs < 1 || ds < 1 || bs % ds != 0) {
        log_message(kLogError, "granite_nar projector: invalid arg (T=%d, block=%d, downsample=%d)", t, bs, ds);
        return g;
    }
    // With T = 100, a block of 15 and a rate of 5, 7 windows cover 105 frames: q = 3, 21 tokens
    // and 5 padding frames.
    const int32_t q = bs / ds;
    const granite_family::BlockLayout windows = granite_family::block_layout(t, bs);
    g.n_windows = windows.n_blocks;
    g.n_tokens = windows.n_blocks * q;
    g.n_pad = static_cast<int32_t>(windows.padded - t);
    // The layer count comes from the number of loaded norms, so the encoder must have captured
    // that many layers for its rows to fit `enc_in`.
    const int64_t pd = hp.prj_encoder_dim, ph = hp.prj_hidden, n_layers = static_cast<int64_t>(w.layer_norm_w.size());
    const float eps = hp.prj_layernorm_eps;
    g.enc_in = new_input(ctx, GGML_TYPE_F32, "proj.enc_in", pd * n_layers, t);
    if (g.n_pad > 0) g.pad = new_input(ctx, GGML_TYPE_F32, "proj.t_pad_zero", ph, g.n_pad);

    // Each captured layer under its own norm.
    std::vector<ggml_tensor *> layers;
    for (int64_t d = 0; d < n_layers; ++d) {
        // Layer d occupies elements d × Pd to (d + 1) × Pd − 1 of each column; the copy packs this
        // strided slice.
        ggml_tensor * part = ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, pd, t, g.enc_in->nb[1],
                                                         static_cast<size_t>(d * pd) * ggml_element_size(g.enc_in)));
        layers.push_back(layer_norm_eps(ctx, part, w.layer_norm_w[static_cast<size_t>(d)],
                                        w.layer_norm_b[static_cast<size_t>(d)], eps));
    }
    ggml_tensor * joined = layers.size() > 1 ? concat_tree(ctx, layers, 0) : layers[0];
    ggml_tensor * h = ggml_gelu(ctx, linear(ctx, w.layer_projector_w, w.layer_projector_b, joined));  // [Ph, T]
    // Padding joins after the projection and its GELU, so the caller's pad values enter the
    // windows without passing through the projector's bias.
    h = granite_family::frame_windows(ctx, h, g.pad, bs);                                             // [Ph, Bs, nwp]
    ggml_tensor * kv = ggml_add(ctx, h, as_f32(ctx, w.window_positions));
    // The initial queries: the mean of every ds consecutive frames, plus the learnt query rows.
    ggml_tensor * groups = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, h, ph, ds, g.n_tokens), 1, 0, 2, 3));
    ggml_tensor * s = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), ph, q, g.n_windows);
    s = ggml_add(ctx, s, as_f32(ctx, w.query));
    for (const ProjectorBlock & b : w.prj_blocks) s = qformer_block(ctx, s, kv, b, hp);
    g.qformer_out = dump_tap(s, "proj.qformer.out");
    ggml_tensor * rows = ggml_reshape_2d(ctx, ggml_cont(ctx, s), ph, g.n_tokens);
    rows = layer_norm_eps(ctx, rows, w.out_norm_w, w.out_norm_b, eps);
    g.output = name_tensor(linear(ctx, w.out_linear_w, w.out_linear_b, rows), "proj.out");
    ggml_set_output(g.output);
    ggml_cgraph * graph = new_graph(ctx, kProjectorGraphNodes);
    if (!graph) {
        log_message(kLogError, "granite_nar projector: ggml_new_graph_custom failed");
        g.output = nullptr;
        return g;
    }
    ggml_build_forward_expand(graph, g.output);
    ggml_build_forward_expand(graph, g.qformer_out);
    g.graph = graph;
    return g;
}

DecoderGraph build_decoder_graph(ggml_context * ctx, const LmDecoder & dec, const GraniteNarHparams & hp,
                                 int32_t n_audio, int32_t n_slots, bool flash, bool full_logits) {
    DecoderGraph g;
    if (!ctx || n_audio <= 0 || n_slots <= 0) {
        log_message(kLogError, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_slots);
        return g;
    }
    g.n_audio = n_audio;
    g.n_slots = n_slots;
    g.audio_in = new_input(ctx, GGML_TYPE_F32, "dec.audio_in", dec.hidden, n_audio);
    g.text_ids = new_input(ctx, GGML_TYPE_I32, "dec.text_ids", n_slots);
    // The sum is formed in 64 bits, so two large counts cannot overflow.
    g.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", int64_t{n_audio} + n_slots);
    ggml_cgraph * graph = new_graph(ctx, kDecoderGraphNodes);
    if (!graph) {
        log_message(kLogError, "granite_nar decoder: ggml_new_graph_custom failed");
        return g;
    }
    // ggml_concat needs both operands in one type, and the audio rows are F32.
    ggml_tensor * e = as_f32(ctx, ggml_get_rows(ctx, dec.token_embd, g.text_ids));
    g.flat_embeds = dump_tap(ggml_concat(ctx, g.audio_in, e, 1), "dec.flat_embeds");
    ggml_tensor * x = causal_lm::input_rows(ctx, dec, g.flat_embeds);
    for (const LmBlockWeights & b : dec.blocks) x = causal_lm::block_full(ctx, x, b, dec.hp, g.positions, flash);
    // Audio comes first, so the slots are the last columns: 21 audio rows and 9 slots leave
    // columns 21 to 29. The audio columns yield no prediction.
    ggml_tensor * h = ggml_cont(ctx, columns(ctx, causal_lm::output_norm(ctx, dec, x), n_audio, n_slots));
    if (full_logits) {
        // The token embedding doubles as the output matrix, in this branch and in the arg-max one.
        ggml_tensor * logits = ggml_mul_mat(ctx, dec.token_embd, h);
        if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f)
            logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
        g.logits = name_tensor(logits, "dec.text_logits");
        ggml_set_output(g.logits);
        ggml_build_forward_expand(graph, g.logits);
    } else {
        // The logits scale is left out here, since dividing by a positive number does not change
        // which class is largest.
        g.argmax = chunked_argmax(ctx, dec.token_embd, nullptr, h);
        for (ggml_tensor * ids : g.argmax) ggml_build_forward_expand(graph, ids);
    }
    ggml_build_forward_expand(graph, g.flat_embeds);
    g.graph = graph;
    return g;
}

}  // namespace sornak::granite_nar
