/*
 * Describes the compute graphs that take stacked mel frames through the conformer encoder, the
 * encoder's output through the windowed projector, and the projected audio rows into the decoder
 * prompt. Each stage is a graph of its own, so the caller carries the values from one stage's
 * output to the next stage's input. The builders only create tensors and nodes; inputs must be
 * filled after the graph has memory and before it is computed. On failure they return a record
 * whose graph is null, though other fields may already be set, so the graph is the field to test.
 * The single-step and batched decoder graphs are delegated to the shared causal_lm code.
 */
#include "arch/granite/graphs.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/helpers.h"
#include "granite/qformer.h"

namespace sornak::granite {
namespace {

// Node capacities, not exact counts. ggml aborts when a graph outgrows its capacity, so deeper
// models may need larger numbers, and the caller's context must have room for the matching
// overhead.
constexpr int kEncoderGraphNodes = 16384;
constexpr int kProjectorGraphNodes = 4096;
constexpr int kPrefillGraphNodes = 16384;

// A graph of `nodes` nodes, or null when the context has no room for it.
ggml_cgraph * new_graph(ggml_context * ctx, size_t nodes) {
    // Room is checked beforehand because ggml treats a full context as a fatal error rather than
    // something the caller can recover from. Tensors created earlier in the same context already
    // count as used.
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < ggml_graph_overhead_custom(nodes, false)) return nullptr;
    return ggml_new_graph_custom(ctx, nodes, false);
}

// The index counts blocks from 0, unlike the encoder's loop variable, which counts from 1.
ggml_tensor * block_tap(ggml_tensor * t, int index) {
    ggml_format_name(t, "enc.block.%d.out", index);
    dump_mark_output(t);
    return t;
}

// How many entries of the list name block k (counting from 1).
int captures_of(const std::vector<int32_t> & list, int k) {
    // Duplicates matter: a list {3, 3} gives 2 for block 3, and its output is then concatenated
    // twice.
    return static_cast<int>(std::count(list.begin(), list.end(), k));
}

// The weight may be stored in another type; the cast is added to the graph only when it is needed.
ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// One Q-Former layer on the queries h (P, q, n) over the windows' frames r (E, w, n).
ggml_tensor * qformer_layer(ggml_context * ctx, ggml_tensor * h, ggml_tensor * r, const ProjectorBlock & b,
                            const GraniteHparams & hp) {
    // The division is exact because build_projector_graph rejects other head counts before any
    // layer is built. For example, a hidden size of 1024 with 16 heads gives a width of 64.
    const int64_t heads = hp.prj_n_heads, width = hp.prj_hidden / hp.prj_n_heads;
    const float eps = hp.prj_layer_norm_eps;
    using granite_family::layer_norm_eps;
    using granite_family::qformer_attention;
    // Self-attention among the queries of one window; the windows lie along the last dimension and
    // do not see each other. As in the two steps below, the result is added to the input and the
    // sum is normalised afterwards.
    ggml_tensor * a =
        qformer_attention(ctx, linear(ctx, b.self_q_w, b.self_q_b, h), linear(ctx, b.self_k_w, b.self_k_b, h),
                          linear(ctx, b.self_v_w, b.self_v_b, h), heads, width);
    h = layer_norm_eps(ctx, ggml_add(ctx, h, linear(ctx, b.self_out_w, b.self_out_b, a)), b.norm_self_w, b.norm_self_b,
                       eps);
    // Here the queries read the audio: keys and values come from the window's frames r, the query
    // side from h.
    ggml_tensor * c =
        qformer_attention(ctx, linear(ctx, b.cross_q_w, b.cross_q_b, h), linear(ctx, b.cross_k_w, b.cross_k_b, r),
                          linear(ctx, b.cross_v_w, b.cross_v_b, r), heads, width);
    h = layer_norm_eps(ctx, ggml_add(ctx, h, linear(ctx, b.cross_out_w, b.cross_out_b, c)), b.norm_cross_w,
                       b.norm_cross_b, eps);
    // The layer named up runs first, then the GELU, then the one named down, which must return to
    // the width of h for the addition.
    ggml_tensor * f =
        linear(ctx, b.ffn_down_w, b.ffn_down_b, ggml_gelu_erf(ctx, linear(ctx, b.ffn_up_w, b.ffn_up_b, h)));
    return layer_norm_eps(ctx, ggml_add(ctx, h, f), b.norm_ffn_w, b.norm_ffn_b, eps);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHparams & hp, int32_t t,
                                 bool flash, const char * backend_name) {
    (void)flash;  // the block attention has no fused form
    EncoderGraph g;
    if (!ctx || t < 1) {
        log_message(kLogError, "granite encoder: invalid arg (T=%d)", t);
        return g;
    }
    // The same number is used in two ways. With 16 layers mid is 8: self-conditioning follows the
    // eighth block (k = 8), while the middle tap is block index 8, the ninth block. With a single
    // layer mid is 0 and no self-conditioning takes place.
    const int n_layers = static_cast<int>(w.enc_blocks.size()), mid = n_layers / 2;
    g.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel_in", hp.enc_input_dim, t);
    g.attention = granite_family::new_block_attention(ctx, t, hp.enc_hidden, hp.enc_context_size, hp.enc_n_heads,
                                                      hp.enc_head_dim);
    const ConformerAttnOptions conv = granite_family::conv_options(hp.enc_conv_kernel, backend_name);
    ggml_tensor * x = dump_tap(linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in), "enc.input_linear.out");
    g.input_linear = x;
    std::vector<ggml_tensor *> parts;
    for (int k = 1; k <= n_layers; ++k) {
        x = granite_family::encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(k - 1)], g.attention, conv);
        // A block that could not be built ends the work here, with g.graph still null.
        if (!x) return g;
        if (k - 1 == 0) g.block_first = block_tap(x, 0);
        if (k - 1 == mid) g.block_mid = block_tap(x, mid);
        if (k == n_layers) g.block_last = block_tap(x, n_layers - 1);
        // A capture keeps the block's own output, before any self-conditioning.
        for (int c = captures_of(hp.cat_hidden_layers, k); c > 0; --c) parts.push_back(x);
        // Only the next block's input is replaced. The tap and any capture of this block were
        // taken above and keep the unconditioned output.
        if (k == mid)
            x = granite_family::ctc_self_condition(ctx, x, w.ctc_proj_w, w.ctc_proj_b, w.ctc_bypass_w, w.ctc_bypass_b);
    }
    // The final output comes last, after the captures in layer order whatever the order of the
    // list: {11, 3} still gives block 3, block 11, final. With one capture and a hidden size of
    // 1024 each output row has 2048 values.
    parts.push_back(x);
    // Without captures x is the last block's own tensor, which already has a tap name. The copy
    // gives the output a separate tensor, so naming it does not rename the tap.
    ggml_tensor * out = parts.size() > 1 ? concat_tree(ctx, parts, 0) : ggml_cont(ctx, x);
    g.output = name_tensor(out, "enc.out");
    ggml_set_output(g.output);
    ggml_cgraph * graph = new_graph(ctx, kEncoderGraphNodes);
    if (!graph) {
        log_message(kLogError, "granite encoder: ggml_new_graph_custom failed");
        g.output = nullptr;
        return g;
    }
    ggml_build_forward_expand(graph, g.output);
    for (ggml_tensor * tap : {g.input_linear, g.block_first, g.block_mid, g.block_last})
        if (tap && dump_enabled()) ggml_build_forward_expand(graph, tap);
    g.graph = graph;
    return g;
}

ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHparams & hp,
                                     int32_t te) {
    ProjectorGraph g;
    // The head count is tested first, so the remainder is never taken with zero.
    if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
        log_message(kLogError, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                    hp.prj_n_heads);
        return g;
    }
    const int32_t win = hp.window_size, q = projector_queries(hp);
    if (!ctx || te < 1 || win < 1 || q < 1) {
        log_message(kLogError, "granite projector: invalid arg (Te=%d, window=%d, queries=%d)", te, win, q);
        return g;
    }
    // A partly filled last window is padded to full size. With te = 100, a window of 15 and 3
    // queries there are 7 windows, 105 padded frames, 5 pad frames and 21 audio rows.
    const granite_family::BlockLayout windows = granite_family::block_layout(te, win);
    g.n_windows = windows.n_blocks;
    g.n_audio = windows.n_blocks * q;
    g.n_pad = static_cast<int32_t>(windows.padded - te);
    const int64_t e = hp.prj_encoder_hidden, p = hp.prj_hidden;
    g.enc_in = new_input(ctx, GGML_TYPE_F32, "proj.enc_in", e, te);
    // Created only when there is something to pad, so the caller must check for null before
    // filling it.
    if (g.n_pad > 0) g.enc_pad = new_input(ctx, GGML_TYPE_F32, "proj.enc_pad", e, g.n_pad);
    ggml_tensor * frames = granite_family::frame_windows(ctx, g.enc_in, g.enc_pad, win);  // (E, w, n)

    // The learned queries are normalised once, before the first layer, and then repeated so that
    // every window starts from the same set. The new 3D tensor below serves only as the target
    // shape.
    ggml_tensor * queries = granite_family::layer_norm_eps(ctx, as_f32(ctx, w.query), w.final_norm_w, w.final_norm_b,
                                                           hp.prj_layer_norm_eps);  // (P, 3, 1)
    ggml_tensor * h = ggml_repeat(ctx, queries, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, p, q, g.n_windows));
    // The queries change from layer to layer, while every layer reads the same window frames.
    for (const ProjectorBlock & b : w.prj_blocks) h = qformer_layer(ctx, h, frames, b, hp);
    g.qformer_out = dump_tap(h, "proj.qformer.out");
    // Joins the query and window dimensions, which keeps the rows in window order: with 3 queries,
    // row 7 is query 1 of window 2. The copy makes the data contiguous, as the reshape requires.
    ggml_tensor * rows = ggml_reshape_2d(ctx, ggml_cont(ctx, h), p, g.n_audio);
    g.output = name_tensor(linear(ctx, w.proj_linear_w, w.proj_linear_b, rows), "proj.out");
    ggml_set_output(g.output);
    ggml_cgraph * graph = new_graph(ctx, kProjectorGraphNodes);
    if (!graph) {
        log_message(kLogError, "granite projector: ggml_new_graph_custom failed");
        g.output = nullptr;
        return g;
    }
    ggml_build_forward_expand(graph, g.output);
    if (dump_enabled()) ggml_build_forward_expand(graph, g.qformer_out);
    g.graph = graph;
    return g;
}

PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_prompt,
                                 int32_t n_audio, int32_t prefix, int32_t suffix, bool flash, bool last_row_only) {
    PrefillGraph g;
    if (!ctx || t_prompt <= 0 || n_audio <= 0) {
        log_message(kLogError, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", t_prompt, n_audio);
        return g;
    }
    // The sum starts in 64 bits so that large counts cannot wrap around and match by accident. For
    // example, 5 + 150 + 20 must equal a prompt of 175.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != t_prompt) {
        log_message(kLogError, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix, n_audio,
                    suffix, t_prompt);
        return g;
    }
    if (!cache.k || !cache.v) {
        log_message(kLogError, "granite decoder: kv_cache not initialized");
        return g;
    }
    // The prompt takes one cache row per position, so a prompt of exactly n_ctx rows still passes.
    if (cache.n_ctx < t_prompt) {
        log_message(kLogError, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, cache.n_ctx);
        return g;
    }
    g.t_prompt = t_prompt;
    g.n_audio = n_audio;
    g.prefix = prefix;
    g.suffix = suffix;
    g.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.input_ids", t_prompt);
    g.audio_features = new_input(ctx, GGML_TYPE_F32, "dec.audio_features", dec.hidden, n_audio);
    g.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", t_prompt);
    g.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", t_prompt, t_prompt);
    // Unlike in the two builders above, the graph must exist before the layers, because
    // prefill_blocks is handed it while building them.
    ggml_cgraph * graph = new_graph(ctx, kPrefillGraphNodes);
    if (!graph) {
        log_message(kLogError, "granite decoder: ggml_new_graph_custom failed");
        return g;
    }
    // The lookup covers all prompt positions, audio ones included, so those ids must also be valid
    // rows of the embedding table. The splice then puts the audio rows at positions prefix to
    // prefix + n_audio - 1.
    g.token_emb = dump_tap(ggml_get_rows(ctx, dec.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor * x = causal_lm::splice_audio_rows(ctx, g.token_emb, g.audio_features, prefix, n_audio, suffix);
    g.audio_injected = dump_tap(x, "dec.audio_injected");
    const int32_t flags = (flash ? kPrefillFlash : 0) | (last_row_only ? kPrefillLastRow : 0);
    x = causal_lm::prefill_blocks(ctx, graph, x, dec, cache, t_prompt, g.mask, g.positions, flags, &g.blocks);
    if (!x) return g;
    ggml_tensor * n = dump_tap(causal_lm::output_norm(ctx, dec, x), "dec.out_before_head");
    g.before_head = n;
    // When all rows were kept, only the last goes on to the head: for 175 rows the view starts at
    // 174 × nb[1]. The before_head tap keeps every row. The reshape to vocab values below depends
    // on exactly one row being left.
    if (n->ne[1] > 1)
        n = ggml_cont(ctx, ggml_view_2d(ctx, n, n->ne[0], 1, n->nb[1], static_cast<size_t>(n->ne[1] - 1) * n->nb[1]));
    g.logits = name_tensor(ggml_reshape_1d(ctx, causal_lm::output_logits(ctx, dec, n), dec.vocab), "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
    if (dump_enabled())
        for (ggml_tensor * t :
             {g.token_emb, g.audio_injected, g.blocks.first, g.blocks.mid, g.blocks.last, g.before_head})
            if (t) ggml_build_forward_expand(graph, t);
    g.graph = graph;
    return g;
}

// This and the two batched builders below add only the label given to the shared code; their
// argument checks and failure results are those of that code.
DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t n_kv,
                                  bool flash) {
    return causal_lm::build_step_graph(ctx, dec, cache, n_kv, flash, "granite step");
}

DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t, int32_t n_audio_max, int32_t n_seq, bool flash) {
    return causal_lm::build_prefill_graph_batched(ctx, dec, cache, t, n_audio_max, n_seq, flash,
                                                  "granite prefill(batched)");
}

DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t n_kv, int32_t n_seq, bool flash) {
    return causal_lm::build_step_graph_batched(ctx, dec, cache, n_kv, n_seq, flash, "granite step(batched)");
}

// Needed before each computation of a newly allocated encoder graph, since these inputs hold no
// values until they are written. The graph must already have backend memory.
void upload_encoder_tables(const EncoderGraph & g, const GraniteHparams & hp) {
    granite_family::upload_block_attention(g.attention, hp.enc_max_pos_emb);
}

}  // namespace sornak::granite
