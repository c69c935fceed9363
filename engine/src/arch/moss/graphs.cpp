/*
 * Describes the moss graphs in the order a run needs them: mel frames to encoder states, kept
 * states to audio embeddings, and the prompt with those embeddings blended in to logits and a
 * filled cache. Each builder checks its sizes, creates named inputs, chains the operations and
 * expands the graph from its result. The caller then allocates the graph, sets the inputs and
 * computes it. Failure is signalled by a null graph in the returned struct, whose other fields may
 * already be set.
 */
#include "arch/moss/graphs.h"

#include "core/log.h"
#include "debug/dump.h"
#include "graph/audio_encoder_block.h"
#include "graph/convolution.h"
#include "graph/helpers.h"

namespace sornak::moss {
namespace {

// Node capacities, fixed when a graph is created. ggml aborts if a graph outgrows its capacity, so
// a model with many more layers or extra operations per block would need larger values.
constexpr int kEncoderGraphNodes = 8192;
constexpr int kAdaptorGraphNodes = 2048;
constexpr int kPrefillGraphNodes = 16384;

// Layer norm with the decoder's epsilon, its weight and (when there is one) its bias.
ggml_tensor * adaptor_norm(ggml_context * ctx, ggml_tensor * x, const Weights & w, float eps) {
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.adaptor_norm_w);
    return w.adaptor_norm_b ? ggml_add(ctx, y, w.adaptor_norm_b) : y;
}

bool check_cache(const KvCache & cache) {
    if (cache.k && cache.v) return true;
    log_message(kLogError, "moss decoder: kv_cache not initialized");
    return false;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_frames,
                                 bool flash) {
    EncoderGraph out;
    // The second convolution has stride 2, so T is n_frames / 2: 3000 mel frames give 1500
    // positions. An odd count would be rounded down here and could disagree with the convolution's
    // own output length.
    if (!ctx || n_frames <= 0 || n_frames % 2 != 0) {
        log_message(kLogError, "moss encoder: invalid n_mel_frames=%d", n_frames);
        return out;
    }
    const int32_t t = n_frames / 2;
    if (t > hp.max_source_positions) {
        log_message(kLogError, "moss encoder: T_enc=%d exceeds max_source_positions=%d", t, hp.max_source_positions);
        return out;
    }
    const int64_t d = hp.enc_d_model;
    out.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.in", n_frames, hp.num_mel_bins);
    ggml_tensor * x = conv1d_bias_gelu(ctx, w.conv0_w, w.conv0_b, out.mel_in, 1, 1);       // [n_frames, D]
    x = conv1d_bias_gelu(ctx, w.conv1_w, w.conv1_b, x, 2, 1);                              // [T, D]
    // The convolutions put time first, while the blocks want each frame's D values contiguous.
    // ggml_transpose only swaps strides, so ggml_cont is needed to lay the data out anew.
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])));  // [D, T]
    ggml_tensor * pos = w.pos_emb;
    // A shorter input takes the first t position columns: with t = 1000 of 1500, columns 0 to 999.
    // The addition below needs the two lengths to agree.
    if (t != hp.max_source_positions) pos = ggml_view_2d(ctx, pos, d, t, pos->nb[1], 0);
    x = out.pos_add = dump_tap(ggml_add(ctx, x, pos), "enc.pos_add.out");
    const int n_layers = static_cast<int>(w.enc_blocks.size());
    for (int l = 0; l < n_layers; ++l) {
        x = audio_encoder_block(ctx, x, nullptr, w.enc_blocks[static_cast<size_t>(l)], hp.enc_n_heads, flash);
        if (l == 0) out.block0_out = dump_tap(x, "enc.block.0.out");
        // With a single layer this is also block 0, and both fields then point to the same tensor.
        if (l == n_layers - 1) {
            ggml_format_name(x, "enc.block.%d.out", l);
            dump_mark_output(x);
            out.last_out = x;
        }
    }
    out.output = name_tensor(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
    // Marked as an output so that the allocator does not reuse its memory before the caller has
    // read it.
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "moss encoder: ggml_new_graph_custom failed");
        // Cleared so that a test of either field shows the failure.
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    // Expanding a tensor already in the graph adds nothing, so this is only a guarantee that the
    // taps are computed. The block taps are null when there are no layers.
    for (ggml_tensor * tap : {out.pos_add, out.block0_out, out.last_out})
        if (tap) ggml_build_forward_expand(out.graph, tap);
    return out;
}

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t k) {
    AdaptorGraph out;
    const int32_t merge = hp.audio_merge_size;
    // merge < 1 is tested before the remainder, which would otherwise divide by zero. A remainder
    // would leave a partial audio embedding: 400 frames with a merge of 4 make 100 embeddings, and
    // 402 are refused.
    if (!ctx || k < 1 || merge < 1 || k % merge != 0) {
        log_message(kLogError, "moss adaptor: invalid T_trim=%d (merge=%d)", k, merge);
        return out;
    }
    const int64_t d = hp.enc_d_model;
    out.n_tokens = k / merge;
    out.input = new_input(ctx, GGML_TYPE_F32, "enc.merge.in", d, k);
    // Each column: `merge` consecutive frames end to end.
    out.merged = dump_tap(ggml_cont(ctx, ggml_reshape_2d(ctx, out.input, d * merge, out.n_tokens)), "enc.merge.out");
    // Each merged column passes through two linear layers with a SiLU between them, then the norm;
    // columns do not mix, so frames of different chunks meet only if they share a column.
    ggml_tensor * x = ggml_silu(ctx, linear(ctx, w.adaptor_fc1_w, w.adaptor_fc1_b, out.merged));
    x = linear(ctx, w.adaptor_fc2_w, w.adaptor_fc2_b, x);
    out.output = name_tensor(adaptor_norm(ctx, x, w, hp.rms_norm_eps), "enc.adaptor.out");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kAdaptorGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "moss adaptor: ggml_new_graph_custom failed");
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    ggml_build_forward_expand(out.graph, out.merged);
    return out;
}

// Builds the whole prompt as one graph. out.graph is assigned on the last step, so a non-null
// graph means that the inputs and logits are all present, while any early return leaves it null.
PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t,
                                 bool flash, bool last_row_only) {
    PrefillGraph out;
    if (!ctx || t <= 0) {
        log_message(kLogError, "moss decoder: invalid T_prompt=%d", t);
        return out;
    }
    if (!check_cache(cache)) return out;
    if (t > cache.n_ctx) {
        log_message(kLogError, "moss decoder: T_prompt=%d exceeds n_ctx=%d", t, cache.n_ctx);
        return out;
    }
    out.t_prompt = t;
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.input_ids", t);
    out.audio_dense = new_input(ctx, GGML_TYPE_F32, "dec.audio_dense", dec.hidden, t);
    out.keep_mask = new_input(ctx, GGML_TYPE_F32, "dec.keep_mask", 1, t);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", t);
    // Grows with the square of the prompt: 4000 rows need 16 million F16 entries, about 32 MB. The
    // chunk form needs n_kv × T_c instead, about 4 MB for a chunk of 512 at n_kv = 4000.
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", t, t);
    // Created before the blocks because prefill_blocks takes the graph as an argument.
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "moss decoder: ggml_new_graph_custom failed");
        return out;
    }
    out.token_emb = dump_tap(ggml_get_rows(ctx, dec.token_embd, out.input_ids), "dec.token_emb");
    // Token rows and audio rows are both [H, T], and keep_mask has one weight per row, so the
    // caller must fill audio_dense for the full prompt length and not just for the audio rows.
    ggml_tensor * x = causal_lm::blend_audio_rows(ctx, out.token_emb, out.keep_mask, out.audio_dense);
    out.audio_injected = dump_tap(x, "dec.audio_injected");
    DecoderLayerTaps taps;
    const int32_t flags = (flash ? kPrefillFlash : 0) | (last_row_only ? kPrefillLastRow : 0);
    x = causal_lm::prefill_blocks(ctx, graph, x, dec, cache, t, out.mask, out.positions, flags, &taps);
    if (!x) return out;
    out.block0_out = taps.first;
    // With one block, block0_out already covers it and last_out stays null.
    if (dec.blocks.size() > 1) out.last_out = taps.last;
    out.logits = causal_lm::last_row_logits(ctx, dec, x, &out.before_head);
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.logits);
    // A null tap is skipped; last_out is one for a single-block decoder.
    for (ggml_tensor * tap : {out.token_emb, out.audio_injected, out.block0_out, out.last_out, out.before_head})
        if (tap) ggml_build_forward_expand(graph, tap);
    out.graph = graph;
    return out;
}

// Builds one slice of the prompt; the cache carries the earlier rows from chunk to chunk, so
// chunks must be computed in prompt order. As in build_prefill_graph, the graph field is set last.
// No taps are kept here.
PrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                            int32_t t_chunk, int32_t n_kv, bool flash, bool last) {
    PrefillChunkGraph out;
    // A chunk also attends its own rows, so n_kv must cover at least t_chunk. For a prompt of 1000
    // rows in chunks of 512, the second has t_chunk = 488 and needs n_kv = 1000 to see the whole
    // prompt.
    if (!ctx || t_chunk <= 0 || n_kv < t_chunk) {
        log_message(kLogError, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, n_kv);
        return out;
    }
    if (!check_cache(cache)) return out;
    if (n_kv > cache.n_ctx) {
        log_message(kLogError, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return out;
    }
    out.t_chunk = t_chunk;
    out.n_kv = n_kv;
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", t_chunk);
    out.audio_dense = new_input(ctx, GGML_TYPE_F32, "dec.chunk.audio_dense", dec.hidden, t_chunk);
    out.keep_mask = new_input(ctx, GGML_TYPE_F32, "dec.chunk.keep_mask", 1, t_chunk);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.chunk.positions", t_chunk);
    // The target rows are an input rather than a constant of the graph, so the caller chooses
    // where in the cache the chunk lands.
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", t_chunk);
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", n_kv, t_chunk);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "moss decoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_tensor * x = causal_lm::blend_audio_rows(ctx, ggml_get_rows(ctx, dec.token_embd, out.input_ids), out.keep_mask,
                                                  out.audio_dense);
    x = causal_lm::chunk_blocks(ctx, graph, x, dec, cache, t_chunk, n_kv, out.mask, out.positions, out.kv_idx, flash);
    if (!x) return out;
    // Every chunk but the last is run for its cache rows, so its graph ends at the output of the
    // blocks and logits stays null. For the last one the logits become the root, which pulls in
    // the blocks they depend on.
    if (last) {
        out.logits = causal_lm::last_row_logits(ctx, dec, x);
        ggml_set_output(out.logits);
        x = out.logits;
    }
    ggml_build_forward_expand(graph, x);
    out.graph = graph;
    return out;
}

}  // namespace sornak::moss
