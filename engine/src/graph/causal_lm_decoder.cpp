/*
 * Builds the ggml graph parts that run a whole decoder: input rows, one block builder call per
 * layer, then the output norm and head. The layers share a key/value cache, which each call writes
 * before attending to it. The step and batched prefill builders return complete graphs with named
 * inputs, while the other builders return tensors for a graph the caller owns. These builders only
 * describe the work; the caller allocates the graph, fills the inputs and computes it. Two helpers
 * prepare the per-layer weights beforehand, packing gate and up matrices and then gathering the
 * blocks into one list.
 */
#include "graph/causal_lm_decoder.h"

#include "core/log.h"
#include "debug/dump.h"
#include "graph/helpers.h"

namespace sornak {

sornak_status pack_block_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                                 std::vector<LmFileBlock> & blocks, PackedWeights * packed, const char * name) {
    std::vector<GateUpEntry> entries;
    // Each entry carries the address of its block's gate_up field, so the vector must not be
    // resized while the entries are in use.
    for (LmFileBlock & b : blocks) entries.push_back({b.gate, b.up, &b.lm.gate_up});
    const sornak_status st = pack_gate_up(backend, hidden, intermediate, entries, packed, name);
    // On failure the packed weights are released here, so the caller gets a status and no partial
    // result to clean up.
    if (st != SORNAK_STATUS_OK) free_packed_weights(packed);
    return st;
}

// The blocks are copied with the pointers they hold now, so this belongs after pack_block_gate_up;
// an earlier copy would miss a gate_up set later. The tensors themselves stay shared.
std::vector<LmBlockWeights> lm_blocks(const std::vector<LmFileBlock> & blocks) {
    std::vector<LmBlockWeights> out;
    for (const LmFileBlock & b : blocks) out.push_back(b.lm);
    return out;
}

}  // namespace sornak

namespace sornak::causal_lm {
namespace {

// Upper bounds on the nodes of a graph. ggml asserts when a graph outgrows its size, so a deeper
// model or a longer block may need larger values.
constexpr int kPrefillGraphNodes = 16384;
constexpr int kStepGraphNodes = 8192;

// Names the tensor in place, for example dec.block.0.out, and hands the same tensor back so that
// the call can fill a tap directly.
ggml_tensor * layer_tap(ggml_tensor * t, int layer) {
    ggml_format_name(t, "dec.block.%d.out", layer);
    dump_mark_output(t);
    return t;
}

// Logits and arg-max of normalised rows, both outputs of the graph.
void finish_head(ggml_context * ctx, ggml_cgraph * graph, const LmDecoder & dec, ggml_tensor * x, const char * logits,
                 const char * argmax, ggml_tensor ** logits_out, ggml_tensor ** argmax_out) {
    // The output norm is applied here, so x must be the plain output of the last block;
    // normalising it beforehand would do it twice.
    ggml_tensor * l = output_logits(ctx, dec, output_norm(ctx, dec, x));
    // A single row becomes a flat [vocab] vector, while several sequences keep [vocab, n] and get
    // one arg-max each.
    if (l->ne[1] == 1) l = ggml_reshape_1d(ctx, l, dec.vocab);
    *logits_out = name_tensor(l, logits);
    *argmax_out = name_tensor(ggml_argmax(ctx, l), argmax);
    // Marking both as outputs stops the graph allocator from reusing their memory, so they can
    // still be read after the compute.
    ggml_set_output(*logits_out);
    ggml_set_output(*argmax_out);
    ggml_build_forward_expand(graph, *argmax_out);
    ggml_build_forward_expand(graph, *logits_out);
}

}  // namespace

// A scale of exactly 1 adds no node to the graph.
ggml_tensor * input_rows(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * x) {
    return dec.hp.embed_scale != 1.0f ? ggml_scale(ctx, x, dec.hp.embed_scale) : x;
}

ggml_tensor * output_norm(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, dec.hp.rms_eps), dec.output_norm);
}

// Without a separate head the embedding table serves as the output matrix, since both map between
// hidden size and vocabulary. The input must already have gone through output_norm.
ggml_tensor * output_logits(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * normed) {
    ggml_tensor * logits = ggml_mul_mat(ctx, dec.head ? dec.head : dec.token_embd, normed);
    return dec.hp.logit_scale != 1.0f ? ggml_scale(ctx, logits, dec.hp.logit_scale) : logits;
}

// Replaces the rows of e between prefix and suffix by the audio rows. With prefix 4, n_audio 10
// and suffix 3 the result is e rows 0 to 3, the ten audio rows, then e rows 14 to 16. The audio
// must have exactly n_audio rows, or the later tokens no longer match their positions and mask
// rows. Without audio e is returned unchanged.
ggml_tensor * splice_audio_rows(ggml_context * ctx, ggml_tensor * e, ggml_tensor * audio, int32_t prefix,
                                int32_t n_audio, int32_t suffix) {
    if (n_audio <= 0 || !audio) return e;
    const int64_t h = e->ne[0];
    ggml_tensor * x = audio;
    if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, h, prefix, e->nb[1], 0), x, 1);
    if (suffix > 0) {
        const size_t at = static_cast<size_t>(prefix + n_audio) * e->nb[1];
        x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, h, suffix, e->nb[1], at), 1);
    }
    return x;
}

// keep holds one factor per row and broadcasts over the hidden size: 1 keeps the token row, 0
// clears it so that the row of dense takes its place. dense must therefore be zero wherever keep
// is 1. Unlike a splice, this allows audio at different places in each sequence under one graph
// shape.
ggml_tensor * blend_audio_rows(ggml_context * ctx, ggml_tensor * e, ggml_tensor * keep, ggml_tensor * dense) {
    return ggml_add(ctx, ggml_mul(ctx, e, keep), dense);
}

ggml_tensor * prefill_blocks(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmDecoder & dec,
                             const KvCache & cache, int32_t t, ggml_tensor * mask, ggml_tensor * positions,
                             int32_t flags, DecoderLayerTaps * taps) {
    const int n_layers = static_cast<int>(dec.blocks.size());
    // The last-row flag is split off because only the final layer may drop rows: every earlier
    // layer has to pass all T rows on, or the next one could not write its keys and values for
    // them.
    const int32_t flash = flags & kPrefillFlash;
    x = input_rows(ctx, dec, x);
    for (int l = 0; l < n_layers && x; ++l) {
        const int32_t layer_flags = flash | (l == n_layers - 1 ? (flags & kPrefillLastRow) : 0);
        // Sequence 0 of 1: this path fills rows 0 to T − 1 of a single-sequence cache.
        x = block_prefill(ctx, graph, x, dec.blocks[static_cast<size_t>(l)], dec.hp, cache, l, t, mask, positions,
                          layer_flags, 0, 1);
        // With 32 layers the taps are layers 0, 16 and 31; with one layer all three are the same
        // tensor. Under the last-row flag the last tap holds a single row.
        if (!x || !taps) continue;
        if (l == 0) taps->first = layer_tap(x, l);
        if (l == n_layers / 2) taps->mid = layer_tap(x, l);
        if (l == n_layers - 1) taps->last = layer_tap(x, l);
    }
    return x;
}

// Rows enter the first block as given. Unlike prefill_blocks, embed_scale is not applied here, so
// the caller passes them through input_rows first. The rows of kv_idx decide where the chunk lands
// in the cache, and n_kv must cover them.
ggml_tensor * chunk_blocks(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmDecoder & dec,
                           const KvCache & cache, int32_t t, int32_t n_kv, ggml_tensor * mask, ggml_tensor * positions,
                           ggml_tensor * kv_idx, bool flash) {
    for (size_t l = 0; l < dec.blocks.size() && x; ++l)
        x = block_chunk(ctx, graph, x, dec.blocks[l], dec.hp, cache, static_cast<int32_t>(l), t, n_kv, mask, positions,
                        kv_idx, flash);
    return x;
}

ggml_tensor * last_row_logits(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * x, ggml_tensor ** before_head) {
    ggml_tensor * n = dump_tap(output_norm(ctx, dec, x), "dec.out_before_head");
    // The caller receives the normalised rows before the cut below, so all rows of x are in it.
    if (before_head) *before_head = n;
    // Only the last row goes through the head, which saves a vocabulary-wide product for each
    // other row. Of 12 rows the view starts at 11 × nb[1]. When the prefill already kept only the
    // last row this step is skipped.
    if (n->ne[1] > 1)
        n = ggml_cont(ctx, ggml_view_2d(ctx, n, n->ne[0], 1, n->nb[1], static_cast<size_t>(n->ne[1] - 1) * n->nb[1]));
    return dump_tap(ggml_reshape_1d(ctx, output_logits(ctx, dec, n), dec.vocab), "dec.logits_raw");
}

// Builds the graph for one token of a single sequence. It attends max_n_kv rows whatever the
// current length, so the same graph serves step after step with new input values. The graph field
// is assigned last, so every early return leaves it at its default.
DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t max_n_kv,
                                  bool flash, const char * label) {
    DecoderStepGraph out;
    if (!ctx || max_n_kv <= 0) {
        log_message(kLogError, "%s: invalid arg (max_n_kv=%d)", label, max_n_kv);
        return out;
    }
    if (!cache.k) {
        log_message(kLogError, "%s: kv_cache not initialized", label);
        return out;
    }
    if (cache.n_ctx < max_n_kv) {
        log_message(kLogError, "%s: max_n_kv=%d exceeds kv_cache.n_ctx=%d", label, max_n_kv, cache.n_ctx);
        return out;
    }
    out.max_n_kv = max_n_kv;
    // All four inputs are set before each compute. To write row 7, kv_idx is 7 and the mask opens
    // columns 0 to 7, including the new row itself, because the block stores the key and value
    // before it attends.
    out.input_id = new_input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    out.position = new_input(ctx, GGML_TYPE_I32, "step.position", 1);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    out.mask = new_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "%s: ggml_new_graph_custom failed", label);
        return out;
    }
    ggml_tensor * x = input_rows(ctx, dec, ggml_get_rows(ctx, dec.token_embd, out.input_id));
    for (size_t l = 0; l < dec.blocks.size() && x; ++l)
        x = block_step(ctx, graph, x, dec.blocks[l], dec.hp, cache, static_cast<int32_t>(l), max_n_kv, out.mask,
                       out.position, out.kv_idx, flash);
    if (!x) return out;
    finish_head(ctx, graph, dec, x, "step.logits", "step.argmax", &out.logits, &out.argmax);
    out.graph = graph;
    return out;
}

DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t max_n_kv, int32_t n_seq, bool flash, const char * label) {
    DecoderBatchedStepGraph out;
    if (!ctx || max_n_kv <= 0 || n_seq <= 0) {
        log_message(kLogError, "%s: invalid arg (max_n_kv=%d, n_batch=%d)", label, max_n_kv, n_seq);
        return out;
    }
    if (!cache.k) {
        log_message(kLogError, "%s: kv_cache not initialized", label);
        return out;
    }
    // The counts must be equal: the block finds a layer's start from the cache's n_seq but takes
    // the number of sequences it writes from the graph.
    if (cache.n_seq != n_seq) {
        log_message(kLogError, "%s: kv_cache.n_batch=%d != %d", label, cache.n_seq, n_seq);
        return out;
    }
    if (cache.n_ctx < max_n_kv) {
        log_message(kLogError, "%s: max_n_kv=%d exceeds n_ctx=%d", label, max_n_kv, cache.n_ctx);
        return out;
    }
    // The batched blocks return null without flash attention, so the request is refused before any
    // tensor is made.
    if (!flash) {
        log_message(kLogError, "%s: requires use_flash", label);
        return out;
    }
    out.max_n_kv = max_n_kv;
    out.n_seq = n_seq;
    out.ids = new_input(ctx, GGML_TYPE_I32, "step.input_ids", n_seq);
    out.positions = new_input(ctx, GGML_TYPE_I32, "step.position", n_seq);
    // One write row and one mask per sequence, so sequences of different lengths can advance
    // together in one graph.
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n_seq);
    out.mask = new_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1, 1, n_seq);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "%s: ggml_new_graph_custom failed", label);
        return out;
    }
    ggml_tensor * x = input_rows(ctx, dec, ggml_get_rows(ctx, dec.token_embd, out.ids));  // [H, n]
    for (size_t l = 0; l < dec.blocks.size(); ++l) {
        x = block_step_batched(ctx, graph, x, dec.blocks[l], dec.hp, cache, static_cast<int32_t>(l), max_n_kv, n_seq,
                               out.mask, out.positions, out.kv_idx, true);
        if (!x) {
            log_message(kLogError, "%s: block %d build failed", label, static_cast<int>(l));
            return out;
        }
    }
    finish_head(ctx, graph, dec, x, "step.logits", "step.argmax", &out.logits, &out.argmax);
    out.graph = graph;
    return out;
}

// Builds the graph that runs the padded prompts of all sequences at once and yields logits for one
// chosen slot of each. Positions and mask are shared by the sequences, so each prompt starts at
// slot 0 with its padding behind it; under a causal mask that padding cannot affect earlier slots.
// The padding slots still write the cache rows named in kv_idx, so later steps must mask or
// overwrite them.
DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t, int32_t n_audio_max, int32_t n_seq, bool flash,
                                                       const char * label) {
    DecoderBatchedPrefillGraph out;
    if (!ctx || t <= 0 || n_audio_max <= 0 || n_seq <= 0) {
        log_message(kLogError, "%s: invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", label, t, n_audio_max,
                    n_seq);
        return out;
    }
    if (!cache.k || cache.n_seq != n_seq) {
        log_message(kLogError, "%s: kv_cache mismatch", label);
        return out;
    }
    if (!flash) {
        log_message(kLogError, "%s: requires use_flash", label);
        return out;
    }
    if (cache.n_ctx < t) {
        log_message(kLogError, "%s: T_prompt_max=%d > n_ctx=%d", label, t, cache.n_ctx);
        return out;
    }
    // Slots number the prompts end to end: position p of sequence s is slot s × t + p, the order
    // audio_dense and keep_mask are filled in.
    const int64_t h = dec.hidden, slots = int64_t{t} * n_seq;
    out.t = t;
    out.n_seq = n_seq;
    out.ids = new_input(ctx, GGML_TYPE_I32, "prefill.input_ids", t, n_seq);
    out.audio_dense = new_input(ctx, GGML_TYPE_F32, "prefill.audio_dense", h, slots);
    out.keep_mask = new_input(ctx, GGML_TYPE_F32, "prefill.keep_mask", 1, slots);
    out.positions = new_input(ctx, GGML_TYPE_I32, "prefill.positions", t);
    out.mask = new_input(ctx, GGML_TYPE_F16, "prefill.mask", t, t);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "prefill.kv_idx", t, n_seq);
    // The index counts within its own sequence, not over all slots: a prompt of 7 tokens padded to
    // 10 uses 6, whichever sequence it is.
    out.last_idx = new_input(ctx, GGML_TYPE_I32, "prefill.last_idx", 1, n_seq);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "%s: ggml_new_graph_custom failed", label);
        return out;
    }
    // The ids are flattened because ggml_get_rows matches their second dimension to the table's
    // third, which is 1 for the embedding.
    ggml_tensor * e = ggml_get_rows(ctx, dec.token_embd, ggml_reshape_1d(ctx, out.ids, slots));  // [H, slots]
    // Blending comes before input_rows, so embed_scale reaches the audio rows as well as the token
    // rows.
    ggml_tensor * x = ggml_reshape_3d(
        ctx, input_rows(ctx, dec, blend_audio_rows(ctx, e, out.keep_mask, out.audio_dense)), h, t, n_seq);
    for (size_t l = 0; l < dec.blocks.size(); ++l) {
        x = block_prefill_batched(ctx, graph, x, dec.blocks[l], dec.hp, cache, static_cast<int32_t>(l), t, n_seq,
                                  out.mask, out.positions, out.kv_idx, true);
        if (!x) {
            log_message(kLogError, "%s: block %d failed", label, static_cast<int>(l));
            return out;
        }
    }
    // Each sequence's last prompt slot: one row of its [H, T] block.
    ggml_tensor * r = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, out.last_idx), h, n_seq);
    finish_head(ctx, graph, dec, r, "prefill.logits", "prefill.argmax", &out.logits, &out.argmax);
    out.graph = graph;
    return out;
}

}  // namespace sornak::causal_lm
