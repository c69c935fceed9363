/*
 * Builds the ggml graphs of the whisper encoder and decoder; nothing is computed here, so callers
 * allocate, upload the inputs and run them. The encoder's output either feeds the uncached decoder
 * directly or goes through a cross-cache graph, which must have run before a cached decoder graph
 * reads those keys and values. The cached decoders also write each new token's self-attention keys
 * and values into the cache and then attend over it. Caches are flat runs of d-wide rows, one slab
 * per layer, so writers and readers must agree on the slab size. On invalid arguments or a failed
 * graph allocation a builder returns before it sets the result's graph.
 */
#include "arch/whisper/graphs.h"

#include <cstdio>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/encdec_attention.h"
#include "graph/encdec_cache_writes.h"
#include "graph/convolution.h"
#include "graph/helpers.h"

namespace sornak::whisper {
namespace {

// Node capacities for ggml_new_graph_custom. ggml asserts when a graph outgrows its capacity, so
// operations added to a layer, multiplied by the layer count, must still fit.
constexpr int kGraphNodes = 8192;
constexpr int kCrossNodes = 4096;
constexpr int kBatchedStepNodes = 16384;

// The pattern must hold one %d for the layer: "enc.block.%d.out" with layer 3 gives
// "enc.block.3.out". Names longer than 63 characters are cut.
ggml_tensor * tap_layer(ggml_tensor * t, const char * pattern, int layer) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, layer);
    return dump_tap(t, name);
}

// x + fc2(GELU(fc1(LN(x)))), GELU the exact erf form.
ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * fc1_w, ggml_tensor * fc1_b, ggml_tensor * fc2_w, ggml_tensor * fc2_b) {
    ggml_tensor * h = ggml_gelu_erf(ctx, linear(ctx, fc1_w, fc1_b, layer_norm(ctx, x, norm_w, norm_b)));
    return ggml_add(ctx, x, linear(ctx, fc2_w, fc2_b, h));
}

// One convolution of the front: x [L, IC] (time innermost) → GELU(conv + bias) as [L', OC].
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias, int stride) {
    ggml_tensor * y = conv1d_im2col(ctx, kernel, x, stride, 1, 1);  // [L', OC, 1]
    // The bias becomes [1, OC] so that ggml_add repeats it along time; as a plain [OC] vector it
    // would line up with the time axis instead.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

// The cross rows the cache holds per layer; T_enc when it says none.
int64_t cross_capacity(const WhisperKvCache & cache, int T_enc) {
    // This is the row spacing of the cross cache, not the number of valid rows: with cross_rows =
    // 1500 and T_enc = 500 it gives 1500. The graph that fills the cache and those that read it
    // must get the same answer, or layers after the first are read from the wrong place.
    return cache.cross_rows > 0 ? cache.cross_rows : T_enc;
}

// The token embedding doubles as the output head: [d, V] times the normed [d, n] gives one row of
// V scores per position. Both tensors are recorded in out, but marking the logits as a graph
// output is left to the caller.
ggml_tensor * logits_of(ggml_context * ctx, const WhisperWeights & w, ggml_tensor * x, DecoderGraph * out) {
    ggml_tensor * y = dump_tap(layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head");
    out->out_before_head = y;
    out->logits_raw = name_tensor(ggml_mul_mat(ctx, w.token_embd, y), "dec.logits_raw");
    return out->logits_raw;
}

// Self-attention of h [d, n] over the first `window` cached positions of layer `layer`, whose
// keys and values the caller has written.
ggml_tensor * self_attention_cached(ggml_context * ctx, ggml_tensor * q, const WhisperKvCache & cache,
                                    const WhisperDecoderBlock & b, ggml_tensor * mask, int64_t window, int d,
                                    int n_heads, int layer, bool flash) {
    // A layer's slab spans all sequences of the batch. The single-sequence builders space their
    // writes by n_ctx rows alone, so they match this only with cache.batch equal to 1.
    const int64_t slab = int64_t{cache.batch} * cache.n_ctx;
    ggml_tensor * k = encdec_cache_heads(ctx, cache.k_self, slab, window, d, n_heads, layer);
    ggml_tensor * v = encdec_cache_heads(ctx, cache.v_self, slab, window, d, n_heads, layer);
    ggml_tensor * qh = ggml_reshape_3d(ctx, q, d / n_heads, n_heads, q->ne[1]);
    return linear(ctx, b.self_out_w, b.self_out_b,
                  encdec_attend(ctx, qh, k, v, mask, encdec_head_scale(qh->ne[0]), flash));
}

// Every decoder layer's cross keys and values of x [d, n] into the cross caches; layer l's slab
// starts at l × slab_rows rows of d values.
void write_cross_kv(ggml_context * ctx, ggml_cgraph * graph, const WhisperWeights & w, const WhisperHparams & hp,
                    const WhisperKvCache & cache, ggml_tensor * x, int64_t slab_rows) {
    const int64_t d = x->ne[0], n = x->ne[1];
    // The element size of k_cross also serves for v_cross, so both caches must have the same
    // element type.
    const size_t es = ggml_element_size(cache.k_cross);
    for (int l = 0; l < hp.decoder_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.decoder_blocks[static_cast<size_t>(l)];
        // Byte offset of the layer's slab. With 2-byte elements, d = 384 and 1500 slab rows, layer
        // 3 starts at 2 × 3 × 1500 × 384 = 3456000.
        const size_t offset = es * static_cast<size_t>(l * slab_rows * d);
        ggml_tensor * k = ggml_mul_mat(ctx, b.cross_k_w, x);
        ggml_tensor * v = linear(ctx, b.cross_v_w, b.cross_v_b, x);
        // Each copy is added to the graph by hand because no later node refers to it; without this
        // the cache would stay unwritten. ggml_cpy also converts to the cache's element type where
        // it differs.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_cross, d * n, offset)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_cross, d * n, offset)));
    }
}

}  // namespace

// Attention without a cache: queries come from x, keys and values from kv, or from x itself when
// kv is null, which makes it self-attention. A null mask lets every position see all source rows.
// d must be a multiple of n_heads, or the reshapes into heads fail ggml's element-count check.
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kv, ggml_tensor * mask, ggml_tensor * q_w,
                        ggml_tensor * q_b, ggml_tensor * k_w, ggml_tensor * v_w, ggml_tensor * v_b, ggml_tensor * out_w,
                        ggml_tensor * out_b, int d, int n_heads, bool flash) {
    ggml_tensor * src = kv ? kv : x;
    const int64_t hd = d / n_heads;
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, q_w, q_b, x), hd, n_heads, x->ne[1]);
    ggml_tensor * k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, k_w, src), hd, n_heads, src->ne[1]);
    ggml_tensor * v = ggml_reshape_3d(ctx, linear(ctx, v_w, v_b, src), hd, n_heads, src->ne[1]);
    return linear(ctx, out_w, out_b, encdec_attend(ctx, q, k, v, mask, encdec_head_scale(q->ne[0]), flash));
}

// Computes only the queries; keys and values come from the cross cache, which must already hold
// this audio. All rows of the layer's slab are attended to, including those past T_enc, so a mask
// is needed whenever T_enc is below the capacity.
ggml_tensor * cross_attention_cached(ggml_context * ctx, ggml_tensor * x, const WhisperKvCache & cache,
                                     ggml_tensor * mask, ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * out_w,
                                     ggml_tensor * out_b, int d, int n_heads, int layer, int T_enc, bool flash) {
    const int64_t rows = cross_capacity(cache, T_enc);
    const int64_t hd = d / n_heads;
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, q_w, q_b, x), hd, n_heads, x->ne[1]);
    ggml_tensor * k = encdec_cache_heads(ctx, cache.k_cross, int64_t{cache.batch} * rows, rows, d, n_heads, layer);
    ggml_tensor * v = encdec_cache_heads(ctx, cache.v_cross, int64_t{cache.batch} * rows, rows, d, n_heads, layer);
    return linear(ctx, out_w, out_b, encdec_attend(ctx, q, k, v, mask, encdec_head_scale(q->ne[0]), flash));
}

// Turns a mel input of [n_mels, n_frames] into encoder states of [d, n_frames / 2]. The second
// convolution halves the time axis, so 3000 frames give 1500 positions, and that halved count is
// what is held against the model's limit.
EncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                 int n_mel_frames, bool flash) {
    EncoderGraph out;
    if (!ctx || n_mel_frames <= 0) {
        log_message(kLogError, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                    n_mel_frames);
        return out;
    }
    if (n_mel_frames % 2 != 0) {
        log_message(kLogError,
                    "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                    n_mel_frames);
        return out;
    }
    const int t_enc = n_mel_frames / 2;
    if (t_enc > hp.encoder_max_source_positions) {
        log_message(kLogError, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t_enc,
                    hp.encoder_max_source_positions);
        return out;
    }
    const int d = hp.encoder_d_model, heads = hp.encoder_n_heads;
    out.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.encoder_num_mel_bins, n_mel_frames);
    dump_mark_output(out.mel_in);
    // The convolutions want time innermost while the mel input has the bins there. ggml_cont makes
    // the transposed view contiguous.
    ggml_tensor * x = ggml_cont(ctx, ggml_transpose(ctx, out.mel_in));  // [n_frames, n_mels]
    x = conv_gelu(ctx, x, w.conv0_w, w.conv0_b, 1);
    out.conv1_out = dump_tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");  // [d, n_frames]
    // The first convolution's output was turned to [d, n_frames] for the tap, so it is turned back
    // here before the stride-2 convolution.
    x = conv_gelu(ctx, ggml_cont(ctx, ggml_transpose(ctx, out.conv1_out)), w.conv1_w, w.conv1_b, 2);
    out.conv2_out = dump_tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv2.out");  // [d, T_enc]
    ggml_tensor * pos = w.enc_pos_emb;
    // Shorter audio takes the first t_enc rows of the position table: 1000 frames use rows 0 to
    // 499. The add needs this, as ggml_add repeats only its second operand and cannot shorten it.
    if (t_enc != hp.encoder_max_source_positions) pos = ggml_view_2d(ctx, pos, d, t_enc, pos->nb[1], 0);
    out.pos_emb = dump_tap(pos, "enc.pos_emb");
    x = out.embed_out = dump_tap(ggml_add(ctx, out.conv2_out, pos), "enc.embed.out");
    for (int l = 0; l < hp.encoder_n_layers; ++l) {
        const WhisperEncoderBlock & b = w.encoder_blocks[static_cast<size_t>(l)];
        ggml_tensor * h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
        // No second source and no mask: every audio position attends to all others, earlier and
        // later.
        x = ggml_add(ctx, x,
                     attention(ctx, h, nullptr, nullptr, b.attn_q_w, b.attn_q_b, b.attn_k_w, b.attn_v_w, b.attn_v_b,
                               b.attn_out_w, b.attn_out_b, d, heads, flash));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        out.block_out.push_back(tap_layer(x, "enc.block.%d.out", l));
    }
    out.output = name_tensor(layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
    // Marked as an output so that the allocator does not reuse its memory before the result is
    // read.
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "whisper encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

// Decodes a whole sequence from position 0 with no cache, taking the encoder states as an input
// and recomputing the cross keys and values in each layer. Every call therefore pays for all
// seq_len tokens again.
DecoderGraph build_decoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp, int seq_len,
                                 int T_enc, bool flash) {
    DecoderGraph out;
    if (!ctx || seq_len <= 0 || T_enc <= 0) {
        log_message(kLogError, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void *>(ctx),
                    seq_len, T_enc);
        return out;
    }
    if (seq_len > hp.decoder_max_target_positions) {
        log_message(kLogError, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                    hp.decoder_max_target_positions);
        return out;
    }
    const int d = hp.decoder_d_model, heads = hp.decoder_n_heads;
    out.token_ids = new_input(ctx, GGML_TYPE_I32, "dec.token_ids", seq_len);
    out.encoder_out = new_input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T_enc);
    ggml_tensor * mask = nullptr;
    // A single token has no later token to hide, so neither mask nor input is made and causal_mask
    // stays unset; callers must check before uploading. For longer sequences the caller supplies
    // the mask values, and one F16 copy serves all layers.
    if (seq_len >= 2) {
        out.causal_mask = new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", seq_len, seq_len);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    out.token_emb = dump_tap(ggml_get_rows(ctx, w.token_embd, out.token_ids), "dec.token_emb");
    out.pos_emb = dump_tap(ggml_view_2d(ctx, w.dec_pos_emb, d, seq_len, w.dec_pos_emb->nb[1], 0), "dec.pos_emb");
    ggml_tensor * x = out.embed_sum = dump_tap(ggml_add(ctx, out.token_emb, out.pos_emb), "dec.embed_sum");
    for (int l = 0; l < hp.decoder_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.decoder_blocks[static_cast<size_t>(l)];
        ggml_tensor * h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        x = ggml_add(ctx, x,
                     attention(ctx, h, nullptr, mask, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b,
                               b.self_out_w, b.self_out_b, d, heads, flash));
        h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x,
                     attention(ctx, h, out.encoder_out, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w,
                               b.cross_v_b, b.cross_out_w, b.cross_out_b, d, heads, flash));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        out.block_out.push_back(tap_layer(x, "dec.block.%d.out", l));
    }
    // The raw scores are an intermediate of the log-softmax below, so without the output mark
    // their memory could be reused before the caller reads them.
    ggml_set_output(logits_of(ctx, w, x, &out));
    // These are log-probabilities over the vocabulary, not scores; a probability that underflows
    // to zero becomes minus infinity.
    out.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, out.logits_raw)), "dec.logits");
    ggml_set_output(out.logits);
    out.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "whisper decoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.logits);
    return out;
}

// Fills the cross caches from an existing encoder output, seen through a view rather than uploaded
// as an input. The graph has no output tensor: its effect is the cache writes.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                  const WhisperKvCache & cache, ggml_tensor * encoder_out, int T_enc) {
    CrossKvGraph out;
    const int64_t rows = cross_capacity(cache, T_enc);
    // T_enc above the capacity would let one layer's copy run into the next layer's slab, and an
    // encoder_out with fewer rows could not back the view.
    if (!ctx || !encoder_out || T_enc <= 0 || T_enc > rows || encoder_out->ne[1] < T_enc) {
        log_message(kLogError, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                    static_cast<void *>(ctx), static_cast<void *>(encoder_out), T_enc);
        return out;
    }
    const int64_t d = hp.decoder_d_model;
    ggml_tensor * x = ggml_view_2d(ctx, encoder_out, d, T_enc, encoder_out->nb[1], 0);
    ggml_set_name(x, "dec.encoder_out");
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
    if (!graph) {
        log_message(kLogError, "whisper cross_kv: ggml_new_graph_custom failed");
        return out;
    }
    // Writes T_enc rows into slabs spaced by the full capacity. Rows from T_enc on keep what they
    // held before, which is why the cached decoders mask them.
    write_cross_kv(ctx, graph, w, hp, cache, x, rows);
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

// Runs n_tokens new tokens after n_past cached ones, for a prompt as well as for later tokens.
// Their keys and values go to rows n_past onward, and attention then covers the first window rows.
// The caller uploads the token ids, the matching positions and whichever masks were created.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                    const WhisperKvCache & cache, int n_tokens, int n_past, int T_enc, int pad,
                                    int flags) {
    DecoderGraph out;
    const int64_t rows = cross_capacity(cache, T_enc);
    if (!ctx || n_tokens <= 0 || n_past < 0 || T_enc <= 0 || T_enc > rows) {
        log_message(kLogError, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                    static_cast<void *>(ctx), n_tokens, T_enc);
        return out;
    }
    const int n_kv = n_past + n_tokens;
    // Past n_ctx, the writes of one layer would land in the slab of the next.
    if (n_kv > cache.n_ctx) {
        log_message(kLogError, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return out;
    }
    int window = n_kv;
    // Rounds the window up to a multiple of pad, so that nearby lengths share one graph shape.
    // With pad = 32, n_kv = 6 gives 32 and n_kv = 33 gives 64; if n_ctx is 50, the latter is cut
    // to 50. The cut never drops below n_kv, which was checked against n_ctx above. A pad below 2
    // keeps the exact length.
    if (pad >= 2) {
        window = (n_kv + pad - 1) / pad * pad;
        if (window < pad) window = pad;
        if (window > cache.n_ctx) window = cache.n_ctx;
    }
    // Bits 8 to 15 of flags select flash attention when any of them is set: 0x100 turns it on,
    // 0x001 does not.
    const bool flash = (flags >> 8 & 0xFF) != 0;
    const int d = hp.decoder_d_model, heads = hp.decoder_n_heads;
    out.window = window;
    out.token_ids = new_input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
    out.pos_ids = new_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
    ggml_tensor * mask = nullptr;
    // The mask has two jobs: keeping new tokens from seeing later ones, and hiding window rows not
    // yet written. With n_past = 4, one token and window = 32, rows 5 to 31 need hiding; with
    // window = 5 nothing does, and causal_mask stays unset.
    if (n_tokens > 1 || window > n_kv) {
        out.causal_mask = new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", window, n_tokens);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor * cross_mask = nullptr;
    // The cross cache is read at full capacity, so rows T_enc to rows − 1 hold no frames of this
    // audio and must be masked out.
    if (T_enc < rows) {
        out.cross_mask = new_input(ctx, GGML_TYPE_F32, "dec.cross_mask", rows, n_tokens);
        cross_mask = ggml_cast(ctx, out.cross_mask, GGML_TYPE_F16);
    }
    ggml_tensor * tok = ggml_get_rows(ctx, w.token_embd, out.token_ids);
    ggml_tensor * pos = ggml_get_rows(ctx, w.dec_pos_emb, out.pos_ids);
    ggml_tensor * x = ggml_add(ctx, tok, pos);
    // Only a pass from position 0 records these three; on later passes they stay unset.
    if (n_past == 0) {
        out.token_emb = dump_tap(tok, "dec.token_emb");
        out.pos_emb = dump_tap(pos, "dec.pos_emb");
        out.embed_sum = dump_tap(x, "dec.embed_sum");
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "whisper decoder_kv: ggml_new_graph_custom failed");
        return out;
    }
    const size_t es = ggml_element_size(cache.k_self);
    for (int l = 0; l < hp.decoder_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.decoder_blocks[static_cast<size_t>(l)];
        ggml_tensor * h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        // Byte offset of the first new row in this layer. With 2-byte elements, d = 384, n_ctx =
        // 448 and n_past = 4, layer 2 writes at 2 × (2 × 448 + 4) × 384 = 691200.
        const size_t at = es * static_cast<size_t>((int64_t{l} * cache.n_ctx + n_past) * d);
        ggml_tensor * k = ggml_mul_mat(ctx, b.self_k_w, h);
        ggml_tensor * v = linear(ctx, b.self_v_w, b.self_v_b, h);
        // The copies must enter the graph before the attention that reads them. Attention views
        // the cache tensor itself, so ggml sees no dependency on the copy, and only the order of
        // insertion makes the new rows visible.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_self, int64_t{d} * n_tokens, at)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_self, int64_t{d} * n_tokens, at)));
        ggml_tensor * q = linear(ctx, b.self_q_w, b.self_q_b, h);
        x = ggml_add(ctx, x, self_attention_cached(ctx, q, cache, b, mask, window, d, heads, l, flash));
        h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x,
                     cross_attention_cached(ctx, h, cache, cross_mask, b.cross_q_w, b.cross_q_b, b.cross_out_w,
                                            b.cross_out_b, d, heads, l, T_enc, flash));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        out.block_out.push_back(tap_layer(x, "dec.block.%d.out", l));
    }
    ggml_tensor * last = logits_of(ctx, w, x, &out);
    // Without the flag the graph ends in log-probabilities and the raw scores are kept as a second
    // output. With it, the raw scores are the end and out.logits stays unset.
    if (!(flags & kDecoderRawLogitsOnly)) {
        ggml_set_output(out.logits_raw);
        out.logits = last = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, out.logits_raw)), "dec.logits");
    }
    ggml_set_output(last);
    ggml_build_forward_expand(graph, last);
    out.graph = graph;
    return out;
}

// Builds a one-token graph that can be run for many steps. Position and cache row are inputs
// rather than fixed offsets, and attention covers max_n_kv rows at every step, so the shape stays
// the same while only the uploaded values change.
StepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                           const WhisperKvCache & cache, int max_n_kv, int T_enc, bool flash) {
    StepGraph out;
    const int64_t rows = cross_capacity(cache, T_enc);
    if (!ctx || max_n_kv <= 0 || T_enc <= 0 || T_enc > rows) {
        log_message(kLogError, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return out;
    }
    if (max_n_kv > cache.n_ctx) {
        log_message(kLogError, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return out;
    }
    const int d = hp.decoder_d_model, heads = hp.decoder_n_heads;
    out.token_id = new_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    out.pos_id = new_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    // The cache row this step writes, counted within a layer's slab. It must lie below max_n_kv
    // for the token to see its own key and value.
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // Always present, since early steps leave most window rows unwritten. It is F16 from the
    // start, without the cast used elsewhere, so the caller uploads half-precision values.
    out.mask = new_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_tensor * cross_mask = nullptr;
    if (T_enc < rows) {
        out.cross_mask = new_input(ctx, GGML_TYPE_F32, "step.cross_mask", rows, 1);
        // Uploaded once for every step the graph serves: kept out of the allocator's reuse.
        ggml_set_output(out.cross_mask);
        cross_mask = ggml_cast(ctx, out.cross_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "whisper step: ggml_new_graph_custom failed");
        return out;
    }
    ggml_tensor * x =
        ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, out.token_id), ggml_get_rows(ctx, w.dec_pos_emb, out.pos_id));
    const size_t es = ggml_element_size(cache.k_self);
    for (int l = 0; l < hp.decoder_n_layers; ++l) {
        const WhisperDecoderBlock & b = w.decoder_blocks[static_cast<size_t>(l)];
        ggml_tensor * h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        const size_t offset = es * static_cast<size_t>(int64_t{l} * cache.n_ctx * d);
        ggml_tensor * k = ggml_mul_mat(ctx, b.self_k_w, h);
        ggml_tensor * v = linear(ctx, b.self_v_w, b.self_v_b, h);
        for (auto [src, all] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
            // The view covers the layer's whole slab and ggml_set_rows picks the row from kv_idx
            // at run time. As with a copy, the write is put into the graph ahead of the attention
            // that reads the cache.
            ggml_tensor * slab = ggml_view_2d(ctx, all, d, cache.n_ctx, es * d, offset);
            ggml_build_forward_expand(graph, ggml_set_rows(ctx, slab, src, out.kv_idx));
        }
        ggml_tensor * q = linear(ctx, b.self_q_w, b.self_q_b, h);
        x = ggml_add(ctx, x, self_attention_cached(ctx, q, cache, b, out.mask, max_n_kv, d, heads, l, flash));
        h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x,
                     cross_attention_cached(ctx, h, cache, cross_mask, b.cross_q_w, b.cross_q_b, b.cross_out_w,
                                            b.cross_out_b, d, heads, l, T_enc, flash));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    ggml_tensor * y = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // Ends at raw scores with no softmax node, so any normalisation is up to the caller.
    out.logits_raw = name_tensor(ggml_mul_mat(ctx, w.token_embd, y), "step.logits_raw");
    ggml_set_output(out.logits_raw);
    ggml_build_forward_expand(graph, out.logits_raw);
    // Tells the caller how far the graph reaches: a step whose row is max_n_kv or higher needs a
    // graph with a larger window.
    out.max_n_kv = max_n_kv;
    out.graph = graph;
    return out;
}

// Fills the cross caches for a whole batch in one graph, from a new input of [d, T_max, batch].
// Shorter entries must be padded to T_max by the caller. Invalid arguments return without a log
// message.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                          const WhisperKvCache & cache, int T_max, int batch) {
    CrossKvGraph out;
    if (!ctx || T_max <= 0 || batch <= 0) return out;
    const int64_t d = hp.decoder_d_model, n = int64_t{T_max} * batch;
    ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, T_max, batch);
    ggml_set_name(x, "dec.encoder_out");
    ggml_set_input(x);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (!graph) return out;
    // Flattened, the batch is one run of T_max × batch rows, which is also the slab size. With
    // T_max = 100 and batch = 4, layer 2 starts at row 800 and its third entry at row 1000. The
    // cache's own cross_rows plays no part here.
    write_cross_kv(ctx, graph, w, hp, cache, ggml_reshape_2d(ctx, x, d, n), n);
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

// Advances every sequence of a batch by one token. Each has its own n_ctx rows within a layer's
// slab, of which the first window are attended to; the caller keeps window within n_ctx. T_max and
// batch must equal those the cross caches were filled with, since they set the row spacing.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                          const WhisperKvCache & cache, int window, int T_max, int batch, bool flash) {
    BatchedStepGraph out;
    if (!ctx || window <= 0 || T_max <= 0 || batch <= 0) return out;
    if (!flash) {
        log_message(kLogError, "whisper step(batched): requires flash path");
        return out;
    }
    const int64_t d = hp.decoder_d_model, heads = hp.decoder_n_heads, b = batch;
    // Assigns only the base part of the result: the shared helper creates the input tensors, while
    // graph and logits are set further down.
    static_cast<EncDecBatchedStepInputs &>(out) = encdec_batched_step_inputs(ctx, window, T_max, b);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
    if (!graph) return out;
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, out.token_ids),
                               ggml_get_rows(ctx, w.dec_pos_emb, out.pos_ids));  // [d, B]
    const size_t es = ggml_element_size(cache.k_self);
    for (int l = 0; l < hp.decoder_n_layers; ++l) {
        const WhisperDecoderBlock & blk = w.decoder_blocks[static_cast<size_t>(l)];
        ggml_tensor * h = layer_norm(ctx, x, blk.norm_self_w, blk.norm_self_b);
        const size_t offset = es * static_cast<size_t>(l * b * int64_t{cache.n_ctx} * d);
        ggml_tensor * k = ggml_mul_mat(ctx, blk.self_k_w, h);
        ggml_tensor * v = linear(ctx, blk.self_v_w, blk.self_v_b, h);
        for (auto [src, all] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
            // One [d, n_ctx] plane per sequence, starting at this layer's slab.
            ggml_tensor * rows = ggml_view_3d(ctx, all, d, cache.n_ctx, b, es * d, es * d * cache.n_ctx, offset);
            // The new [d, B] rows become [d, 1, B], one row for each plane, and ggml_set_rows
            // takes a separate index per plane. Sequences of different lengths can thus write to
            // different rows in the same step.
            ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows, ggml_reshape_3d(ctx, src, d, 1, b), out.kv_idx));
        }
        ggml_tensor * q = linear(ctx, blk.self_q_w, blk.self_q_b, h);
        ggml_tensor * sk = encdec_cache_heads_batched(ctx, cache.k_self, cache.n_ctx, window, d, heads, b, l);
        ggml_tensor * sv = encdec_cache_heads_batched(ctx, cache.v_self, cache.n_ctx, window, d, heads, b, l);
        x = ggml_add(ctx, x,
                     linear(ctx, blk.self_out_w, blk.self_out_b,
                            encdec_attend_batched(ctx, q, sk, sv, out.self_mask, encdec_head_scale(sk->ne[0]))));
        q = linear(ctx, blk.cross_q_w, blk.cross_q_b, layer_norm(ctx, x, blk.norm_cross_w, blk.norm_cross_b));
        // T_max is both the spacing and the number of rows read, matching the layout the batched
        // cross graph writes. Padding rows of shorter entries are read too, so cross_mask has to
        // exclude them.
        ggml_tensor * ck = encdec_cache_heads_batched(ctx, cache.k_cross, T_max, T_max, d, heads, b, l);
        ggml_tensor * cv = encdec_cache_heads_batched(ctx, cache.v_cross, T_max, T_max, d, heads, b, l);
        x = ggml_add(ctx, x,
                     linear(ctx, blk.cross_out_w, blk.cross_out_b,
                            encdec_attend_batched(ctx, q, ck, cv, out.cross_mask, encdec_head_scale(ck->ne[0]))));
        x = feed_forward(ctx, x, blk.norm_ffn_w, blk.norm_ffn_b, blk.fc1_w, blk.fc1_b, blk.fc2_w, blk.fc2_b);
    }
    ggml_tensor * y = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // One column of V raw scores per sequence, in batch order.
    out.logits_raw = name_tensor(ggml_mul_mat(ctx, w.token_embd, y), "step.logits_raw_b");
    ggml_set_output(out.logits_raw);
    ggml_build_forward_expand(graph, out.logits_raw);
    out.graph = graph;
    return out;
}

}  // namespace sornak::whisper
