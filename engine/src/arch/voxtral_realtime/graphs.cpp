/*
 * Builds the compute graphs of the encoder and decoder, for whole clips, streamed chunks and
 * batches. Each builder checks its arguments, creates named input tensors, chains the layers and
 * returns a struct of handles; nothing is computed here, so the caller allocates the graph, fills
 * the inputs and runs it. A null graph in the result means the builder gave up. Encoder variants
 * share encoder_layer and differ in where keys and values come from, while decoder variants share
 * decoder_view and keep theirs in a KvCache that must be ready before building.
 */
#include "arch/voxtral_realtime/graphs.h"

#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/convolution.h"
#include "graph/helpers.h"
#include "graph/rotary.h"
#include "speech_llm/frame_projector.h"

namespace sornak::voxtral_realtime {
namespace {

// Capacities in nodes. ggml reserves a graph's tables for this many in the context and aborts when
// a graph outgrows them, so added operations or layers may call for larger numbers.
constexpr int kEncoderNodes = 8192;
constexpr int kEmbedderNodes = 2048;
constexpr int kChunkNodes = 8192;
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

// Scales each row by its root mean square, without subtracting a mean, and then by a learned
// weight per channel.
ggml_tensor * rms_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

// [a, b, …] with its first two dimensions swapped, contiguous.
ggml_tensor * swap01(ggml_context * ctx, ggml_tensor * x) { return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); }

// q [hd, h, T, B] over keys and values [hd, n_kv, h, B] under the additive F16 mask [n_kv, T]:
// [hd × h, T, B].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     float scale, bool flash) {
    // The sizes are taken from q alone; n_kv may differ from T, as it does when a chunk attends to
    // cached rows.
    const int64_t hd = q->ne[0], h = q->ne[1], t = q->ne[2], b = q->ne[3];
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, T, h, B]
    // The fused operation returns [hd, h, T, B], heads already beside their values, so a plain
    // reshape joins them. The other path ends in [hd, T, h, B] and has to permute and copy first.
    if (flash) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(out, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, out, hd * h, t, b);
    }
    // ggml_mul_mat pairs the first dimensions of its operands, which is why the values are
    // transposed to [n_kv, hd, h, B] before they meet the scores. The mask is added to the scaled
    // scores, so a masked position needs a hugely negative entry rather than 0.
    ggml_tensor * scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, qp), mask, scale, 0.0f);  // [n_kv, T, h, B]
    ggml_tensor * out = ggml_mul_mat(ctx, swap01(ctx, v), scores);                               // [hd, T, h, B]
    return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), hd * h, t, b);
}

// One causal encoder layer over x [d, T, B]; `keys` turns the new frames' rotated keys and values
// [hd, h, T, B] into the attended rows [hd, n_kv, h, B].
template <class Keys>
ggml_tensor * encoder_layer(ggml_context * ctx, ggml_tensor * x, const EncoderLayer & l, const Hparams & hp,
                            ggml_tensor * positions, ggml_tensor * mask, bool flash, Keys keys) {
    // Attention and feed-forward each normalise their input first and add their result back to x.
    // T and B are read from x, so the same code serves one clip, a batch and a streamed chunk.
    const int64_t hd = hp.enc_head_dim, h = hp.enc_n_heads, t = x->ne[1], b = x->ne[2];
    const float eps = hp.enc_rms_norm_eps;
    ggml_tensor * a = rms_norm(ctx, x, l.norm_attn, eps);
    const auto heads = [&](ggml_tensor * y) { return ggml_reshape_4d(ctx, y, hd, h, t, b); };
    const auto rope = [&](ggml_tensor * y) {
        return rope_neox(ctx, y, positions, static_cast<int>(hd), hp.enc_max_position, hp.enc_rope_theta);
    };
    // Queries and keys are rotated by position and values are not. As keys are rotated before
    // `keys` sees them, a cached key already carries its own position and is not rotated again
    // when later chunks read it.
    ggml_tensor * q = rope(heads(linear(ctx, l.q_w, l.q_b, a)));
    ggml_tensor * k = rope(heads(linear(ctx, l.k_w, nullptr, a)));
    ggml_tensor * v = heads(linear(ctx, l.v_w, l.v_b, a));
    const auto [ka, va] = keys(k, v);
    // The scale keeps the scores from growing with the head width: for hd = 64 it is 1/8.
    ggml_tensor * attn = attend(ctx, q, ka, va, mask, 1.0f / std::sqrt(static_cast<float>(hd)), flash);
    x = ggml_add(ctx, x, linear(ctx, l.out_w, l.out_b, attn));
    ggml_tensor * f = rms_norm(ctx, x, l.norm_ffn, eps);
    // The feed-forward part is gated: the SiLU of one projection multiplies the other element by
    // element before the projection back to d.
    ggml_tensor * g = ggml_mul(ctx, ggml_silu(ctx, linear(ctx, l.gate_w, nullptr, f)), linear(ctx, l.up_w, nullptr, f));
    return ggml_add(ctx, x, linear(ctx, l.down_w, l.down_b, g));
}

// Keys and values of the whole clip attend one another.
std::pair<ggml_tensor *, ggml_tensor *> own_keys(ggml_context * ctx, ggml_tensor * k, ggml_tensor * v) {
    // Both results are views [hd, T, h, B] that only reorder dimensions; no data is copied.
    return {ggml_permute(ctx, k, 0, 2, 1, 3), ggml_permute(ctx, v, 0, 2, 1, 3)};
}

// Mel frames [M, F, B] through the two causal convolutions (the left padding stands for silence
// before the clip): [d, (F − 2) / 2 + 1, B].
ggml_tensor * embed_clip(ggml_context * ctx, const Weights & w, ggml_tensor * mel) {
    // All padding goes on the left, so no output depends on a later frame. For 10 mel frames, 2
    // zeros make 12, the first convolution gives 10, one zero makes 11, and the second with stride
    // 2 gives 5, which agrees with (10 − 2) / 2 + 1.
    ggml_tensor * x = ggml_pad_ext(ctx, swap01(ctx, mel), 2, 0, 0, 0, 0, 0, 0, 0);
    x = conv1d_bias_gelu(ctx, w.conv0_w, w.conv0_b, x, 1, 0);
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = conv1d_bias_gelu(ctx, w.conv1_w, w.conv1_b, x, 2, 0);
    return swap01(ctx, x);
}

// Presents the weights in the form the shared decoder builders expect. The views made here point
// into `scales`, so that tensor must outlive the graph.
LmDecoder decoder_view(ggml_context * ctx, const Weights & w, const Hparams & hp, ggml_tensor * scales) {
    LmDecoder d;
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.blocks = lm_blocks(w.dec_layers);
    d.hp = lm_hparams(hp);
    d.hidden = hp.hidden_size;
    d.vocab = hp.vocab_size;
    // With scales given, row j replaces layer j's feed-forward norm weight and needs h values per
    // layer; for h = 1024 in F32, layer 3 starts at byte 3 × 4096 = 12288. A null pointer leaves
    // the file's own weights in place.
    if (scales)
        for (size_t j = 0; j < d.blocks.size(); ++j)
            d.blocks[j].ffn_norm = ggml_view_1d(ctx, scales, scales->ne[0], j * scales->nb[1]);
    return d;
}

// Token embeddings of `ids` plus the audio rows of the same positions: [H, n].
ggml_tensor * embed_with_audio(ggml_context * ctx, const LmDecoder & d, ggml_tensor * ids, ggml_tensor * audio) {
    // Audio is added to the token embedding rather than taking its place, so each position carries
    // both, and a position without audio needs a row of zeros.
    return ggml_add(ctx, ggml_get_rows(ctx, d.token_embd, ids), audio);
}

// Norm, tied head and arg-max of rows x [H, n]: logits [V, n], arg-max [n].
void head(ggml_context * ctx, ggml_cgraph * graph, const LmDecoder & d, ggml_tensor * x, const char * logits_name,
          const char * argmax_name, ggml_tensor ** logits, ggml_tensor ** argmax) {
    *logits = name_tensor(causal_lm::output_logits(ctx, d, causal_lm::output_norm(ctx, d, x)), logits_name);
    *argmax = name_tensor(ggml_argmax(ctx, *logits), argmax_name);
    // Both tensors are marked as outputs because the arg-max is computed from the logits, whose
    // memory could otherwise be reused before the caller reads them.
    ggml_set_output(*logits);
    ggml_set_output(*argmax);
    ggml_build_forward_expand(graph, *argmax);
    ggml_build_forward_expand(graph, *logits);
}

// Checks the rows available to one sequence; the batched builders compare n_seq as well.
bool cache_holds(const KvCache & cache, int32_t rows) { return cache.k && cache.v && cache.n_ctx >= rows; }

}  // namespace

// Encodes one whole clip at once, without a cache. Intermediate results are kept as handles next
// to the projected rows.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t n_mel_frames,
                                 bool use_flash) {
    EncoderGraph out;
    if (!ctx || n_mel_frames <= 4) {
        log_message(kLogError, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return out;
    }
    // For 3000 mel frames this gives 1500 encoder frames, and with a downsample factor of 4, 375
    // tokens. The division rounds down: 3002 mel frames make 1501 encoder frames and still 375
    // tokens.
    out.t_enc = (n_mel_frames - 2) / 2 + 1;
    out.n_tokens = out.t_enc / hp.downsample_factor;
    if (out.n_tokens < 1) {
        log_message(kLogError, "voxtral_realtime encoder: T_enc=%d too small", out.t_enc);
        return out;
    }
    out.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.num_mel_bins, n_mel_frames);
    out.positions = new_input(ctx, GGML_TYPE_I32, "enc.positions", out.t_enc);
    // The layers themselves do not stop a frame from attending to later ones; causality in the
    // attention comes entirely from the values the caller writes into this mask.
    out.mask = new_input(ctx, GGML_TYPE_F16, "enc.attn_mask", out.t_enc, out.t_enc);
    ggml_tensor * x = dump_tap(embed_clip(ctx, w, out.mel_in), "enc.embedder.out");
    out.embedder_out = x;
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        x = encoder_layer(ctx, x, w.enc_layers[i], hp, out.positions, out.mask, use_flash,
                          [&](ggml_tensor * k, ggml_tensor * v) { return own_keys(ctx, k, v); });
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", static_cast<int>(i));
        out.layer_outs.push_back(dump_tap(x, name));
    }
    out.enc_out = dump_tap(rms_norm(ctx, x, w.enc_norm, hp.enc_rms_norm_eps), "enc.out");
    // Outputs are never views: the allocator keeps only the output tensors themselves.
    out.proj_out = dump_tap(
        speech_llm::project_stacked_frames(ctx, out.enc_out, hp.downsample_factor, w.proj1_w, w.proj2_w), "proj.out");
    ggml_set_output(out.proj_out);
    out.result = out.proj_out;
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.proj_out);
    ggml_build_forward_expand(out.graph, out.embedder_out);
    ggml_build_forward_expand(out.graph, out.enc_out);
    for (ggml_tensor * t : out.layer_outs) ggml_build_forward_expand(out.graph, t);
    return out;
}

// Encodes several clips padded to one length. Positions and mask have no batch dimension, so the
// clips share them. As long as the mask is causal, padding after a clip's end leaves unchanged
// those encoder rows whose frames all lie before it.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool use_flash) {
    BatchedEncoderGraph out;
    if (!ctx || n_mel_frames < 5 || n_batch < 1) {
        log_message(kLogError, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                    n_mel_frames, n_batch);
        return out;
    }
    // These lengths are for the padded clip; the rows that belong to a shorter clip are for the
    // caller to work out.
    out.t_enc = (n_mel_frames - 2) / 2 + 1;
    out.n_tokens = out.t_enc / hp.downsample_factor;
    out.n_batch = n_batch;
    if (out.n_tokens < 1) {
        log_message(kLogError, "voxtral_realtime encoder(batched): T_enc=%d too small", out.t_enc);
        return out;
    }
    out.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.in.batched", hp.num_mel_bins, n_mel_frames, n_batch);
    out.positions = new_input(ctx, GGML_TYPE_I32, "enc.positions.batched", out.t_enc);
    out.mask = new_input(ctx, GGML_TYPE_F16, "enc.attn_mask.batched", out.t_enc, out.t_enc);
    ggml_tensor * x = embed_clip(ctx, w, out.mel_in);
    for (const EncoderLayer & l : w.enc_layers)
        x = encoder_layer(ctx, x, l, hp, out.positions, out.mask, use_flash,
                          [&](ggml_tensor * k, ggml_tensor * v) { return own_keys(ctx, k, v); });
    x = rms_norm(ctx, x, w.enc_norm, hp.enc_rms_norm_eps);
    out.proj_out = name_tensor(speech_llm::project_stacked_frames(ctx, x, hp.downsample_factor, w.proj1_w, w.proj2_w),
                               "proj.out.batched");
    ggml_set_output(out.proj_out);
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.proj_out);
    return out;
}

// Streaming form of embed_clip: the tail of the previous chunk stands where the zeros were, so
// zero-filled caches on the first chunk give the same start as a whole clip. For 8 new frames, 2 +
// 8 rows give 8 after the first convolution, and 1 + 8 give 4 after the second.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                              int32_t n_new_mel) {
    EmbedderChunkGraph out;
    // The second convolution moves two frames at a time. An odd count would leave a frame
    // unconsumed and shift the stride, and the single row kept in conv1_cache could not make up
    // for that.
    if (!ctx || n_new_mel < 2 || n_new_mel % 2 != 0) {
        log_message(kLogError, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return out;
    }
    const int64_t m = hp.num_mel_bins, d = hp.enc_d_model;
    out.n_out = n_new_mel / 2;
    out.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.chunk.in", m, n_new_mel);
    // The graph has no output for the next conv0 cache: these are raw mel frames, so the caller
    // keeps the last two of each chunk.
    out.conv0_cache = new_input(ctx, GGML_TYPE_F32, "enc.conv0.cache", m, 2);
    out.conv1_cache = new_input(ctx, GGML_TYPE_F32, "enc.conv1.cache", d, 1);
    ggml_tensor * x = swap01(ctx, ggml_concat(ctx, out.conv0_cache, out.mel_in, 1));       // [2 + n, M]
    ggml_tensor * y0 = swap01(ctx, conv1d_bias_gelu(ctx, w.conv0_w, w.conv0_b, x, 1, 0));  // [d, n]
    // The last output row of the first convolution is what the next chunk needs as conv1_cache. It
    // is copied out of y0, whose memory may be reused later in the run.
    out.conv1_next =
        ggml_cont(ctx, ggml_view_2d(ctx, y0, d, 1, y0->nb[1], static_cast<size_t>(n_new_mel - 1) * y0->nb[1]));
    name_tensor(out.conv1_next, "enc.conv1.cache.next");
    ggml_set_output(out.conv1_next);
    ggml_tensor * y1 = swap01(ctx, ggml_concat(ctx, out.conv1_cache, y0, 1));  // [1 + n, d]
    out.out = name_tensor(swap01(ctx, conv1d_bias_gelu(ctx, w.conv1_w, w.conv1_b, y1, 2, 0)), "enc.embedder.chunk.out");
    ggml_set_output(out.out);
    out.graph = ggml_new_graph_custom(ctx, kEmbedderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "voxtral_realtime embedder chunk: graph alloc failed");
        return out;
    }
    // Both ends are added, since conv1_next does not feed `out` and would otherwise be left out of
    // the graph.
    ggml_build_forward_expand(out.graph, out.out);
    ggml_build_forward_expand(out.graph, out.conv1_next);
    return out;
}

// Runs new embedder rows through the encoder against cached keys and values. New rows go to
// write_slot onwards and attention reads read_len rows from read_start. With write_slot 100, n_new
// 8, read_start 60 and read_len 48, rows 100–107 are written and 60–107 read. The caller picks
// ranges so that the new rows fall inside the window, and fills the mask to match.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                            const KvCache & cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool use_flash) {
    EncoderChunkGraph out;
    // The sums are taken in 64 bits so that large arguments cannot overflow and slip past the
    // bounds check.
    const int64_t end_read = int64_t{read_start} + read_len, end_write = int64_t{write_slot} + n_new;
    // n_new must be a multiple of the downsample factor because a group of frames is projected
    // only as a whole, and no remainder is carried to the next chunk.
    if (!ctx || n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 || n_new % hp.downsample_factor != 0 ||
        !cache.k || !cache.v || cache.n_ctx < end_read || cache.n_ctx < end_write) {
        log_message(kLogError,
                    "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d "
                    "n_ctx=%d)",
                    n_new, write_slot, read_start, read_len, cache.n_ctx);
        return out;
    }
    out.n_new = n_new;
    out.read_len = read_len;
    out.n_tokens = n_new / hp.downsample_factor;
    const int64_t d = hp.enc_d_model, hd = hp.enc_head_dim, h = hp.enc_n_heads, g = hd * h;
    out.embed_in = new_input(ctx, GGML_TYPE_F32, "enc.chunk.embed_in", d, n_new);
    out.positions = new_input(ctx, GGML_TYPE_I32, "enc.chunk.positions", n_new);
    // One row per new frame and one column per cache row read, counted from read_start and not
    // from the start of the cache.
    out.mask = new_input(ctx, GGML_TYPE_F16, "enc.chunk.mask", read_len, n_new);
    out.graph = ggml_new_graph_custom(ctx, kChunkNodes, false);
    if (!out.graph) {
        log_message(kLogError, "voxtral_realtime enc-chunk: graph alloc failed");
        return out;
    }
    ggml_tensor * x = out.embed_in;
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        // The element size is taken from cache.k and used for both tensors, so cache.v must have
        // the same type.
        const size_t es = ggml_element_size(cache.k), row = es * static_cast<size_t>(g);
        // Each layer owns n_ctx consecutive rows: with n_ctx = 1000, slot 100 of layer 2 is row
        // 2100.
        const size_t layer_start = i * static_cast<size_t>(cache.n_ctx);
        // The new rows are stored before the attention that reads the window is added to the graph.
        const auto window = [&](ggml_tensor * all, ggml_tensor * cur) {
            ggml_tensor * dest =
                ggml_view_2d(ctx, all, g, n_new, row, (layer_start + static_cast<size_t>(write_slot)) * row);
            // The view returned below has no graph edge to this copy, so the order in which nodes
            // are added is all that makes the attention see the new rows. Moving this call after
            // the attention would let it read stale ones.
            ggml_build_forward_expand(out.graph, ggml_cpy(ctx, ggml_reshape_2d(ctx, cur, g, n_new), dest));
            // The strides do the work of a permutation: stepping by a row moves along time and
            // stepping by hd elements moves to the next head, which gives [hd, read_len, h]
            // straight from the flat cache rows.
            return ggml_view_3d(ctx, all, hd, read_len, h, row, es * static_cast<size_t>(hd),
                                (layer_start + static_cast<size_t>(read_start)) * row);
        };
        x = encoder_layer(ctx, x, w.enc_layers[i], hp, out.positions, out.mask, use_flash,
                          [&](ggml_tensor * k, ggml_tensor * v) {
                              // Keys and values go to the same slots of their own tensors, so one
                              // mask and one window serve both.
                              return std::pair{window(cache.k, k), window(cache.v, v)};
                          });
    }
    out.enc_out = name_tensor(rms_norm(ctx, x, w.enc_norm, hp.enc_rms_norm_eps), "enc.chunk.enc_out");
    out.proj_out =
        name_tensor(speech_llm::project_stacked_frames(ctx, out.enc_out, hp.downsample_factor, w.proj1_w, w.proj2_w),
                    "enc.chunk.proj_out");
    ggml_set_output(out.proj_out);
    ggml_build_forward_expand(out.graph, out.proj_out);
    ggml_build_forward_expand(out.graph, out.enc_out);
    return out;
}

// Runs a whole prompt of t positions through the decoder in one pass. It yields logits for the
// last position, or for all of them when want_all_logits is set.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, const KvCache & cache,
                                 ggml_tensor * scales, int32_t t, int32_t flags, bool want_all_logits) {
    PrefillGraph out;
    // The prompt needs t rows of the cache, so a longer prompt than the cache holds is refused
    // before any tensor is made.
    if (!ctx || t <= 0 || !cache_holds(cache, t)) {
        log_message(kLogError, "voxtral_realtime prefill: invalid arg (T=%d)", t);
        return out;
    }
    out.t = t;
    const LmDecoder dec = decoder_view(ctx, w, hp, scales);
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.input_ids", t);
    out.audio = new_input(ctx, GGML_TYPE_F32, "dec.audio_in", hp.hidden_size, t);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", t);
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", t, t);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (!graph) {
        log_message(kLogError, "voxtral_realtime prefill: graph alloc failed");
        return out;
    }
    out.token_emb = dump_tap(ggml_get_rows(ctx, dec.token_embd, out.input_ids), "dec.token_emb");
    out.audio_injected = dump_tap(ggml_add(ctx, out.token_emb, out.audio), "dec.audio_injected");
    // Only the flash bit of `flags` is used. Whether the blocks reduce to the last row follows
    // from want_all_logits, so a last-row bit passed by the caller has no effect.
    const int32_t block_flags = (flags & kPrefillFlash) | (want_all_logits ? 0 : kPrefillLastRow);
    ggml_tensor * x = causal_lm::prefill_blocks(ctx, graph, out.audio_injected, dec, cache, t, out.mask, out.positions,
                                                block_flags, &out.layers);
    if (!x) return out;
    if (want_all_logits) {
        out.before_head = dump_tap(causal_lm::output_norm(ctx, dec, x), "dec.out_before_head");
        out.logits_all = name_tensor(causal_lm::output_logits(ctx, dec, out.before_head), "dec.logits_all");
        out.result = out.logits_all;
    } else {
        out.result = causal_lm::last_row_logits(ctx, dec, x, &out.before_head);
    }
    ggml_set_output(out.result);
    ggml_build_forward_expand(graph, out.result);
    // Handles that were not produced are null and must be skipped.
    for (ggml_tensor * tap :
         {out.token_emb, out.audio_injected, out.layers.first, out.layers.mid, out.layers.last, out.before_head})
        if (tap) ggml_build_forward_expand(graph, tap);
    // The graph is handed over only now, so the early returns above leave it null even though
    // other handles may already be set.
    out.graph = graph;
    return out;
}

// Decodes one token against the first max_n_kv cache rows. Token, audio row, position, cache row
// and mask are all inputs and the shapes are fixed, so the same graph can run again for the next
// token with new input values, as long as the cache row stays below max_n_kv.
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, const KvCache & cache,
                           ggml_tensor * scales, int32_t max_n_kv, bool use_flash) {
    StepGraph out;
    if (!ctx || max_n_kv <= 0 || !cache_holds(cache, max_n_kv)) {
        log_message(kLogError, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
        return out;
    }
    out.max_n_kv = max_n_kv;
    const LmDecoder dec = decoder_view(ctx, w, hp, scales);
    out.input_id = new_input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    out.audio = new_input(ctx, GGML_TYPE_F32, "step.audio_in", hp.hidden_size, 1);
    out.position = new_input(ctx, GGML_TYPE_I32, "step.position", 1);
    // The cache row to write is given separately from the rotary position, so the two need not be
    // equal.
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    out.mask = new_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (!graph) {
        log_message(kLogError, "voxtral_realtime step: graph alloc failed");
        return out;
    }
    ggml_tensor * x = causal_lm::input_rows(ctx, dec, embed_with_audio(ctx, dec, out.input_id, out.audio));
    // A block that cannot be built returns null, which ends the loop and leaves the graph unset.
    for (size_t l = 0; l < dec.blocks.size() && x; ++l)
        x = causal_lm::block_step(ctx, graph, x, dec.blocks[l], dec.hp, cache, static_cast<int32_t>(l), max_n_kv,
                                  out.mask, out.position, out.kv_idx, use_flash);
    if (!x) return out;
    head(ctx, graph, dec, x, "step.logits", "step.argmax", &out.logits, &out.argmax);
    out.graph = graph;
    return out;
}

// Like the step graph, but for t_verify tokens in one pass, with logits and an arg-max for each of
// them. A caller can thus compare several proposed tokens with the model's own choices in a single
// run.
VerifyGraph build_verify_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, const KvCache & cache,
                               ggml_tensor * scales, int32_t t_verify, int32_t max_n_kv, bool use_flash) {
    VerifyGraph out;
    if (!ctx || t_verify <= 0 || max_n_kv <= 0 || !cache_holds(cache, max_n_kv)) {
        log_message(kLogError, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", t_verify, max_n_kv);
        return out;
    }
    out.t_verify = t_verify;
    out.max_n_kv = max_n_kv;
    const LmDecoder dec = decoder_view(ctx, w, hp, scales);
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "verify.input_ids", t_verify);
    out.audio = new_input(ctx, GGML_TYPE_F32, "verify.audio", hp.hidden_size, t_verify);
    out.positions = new_input(ctx, GGML_TYPE_I32, "verify.positions", t_verify);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "verify.kv_idx", t_verify);
    // Each token has its own mask row over the cache window, so the caller must also hide the
    // later tokens of the same pass from the earlier ones.
    out.mask = new_input(ctx, GGML_TYPE_F16, "verify.mask", max_n_kv, t_verify);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (!graph) {
        log_message(kLogError, "voxtral_realtime verify: graph alloc failed");
        return out;
    }
    ggml_tensor * x = embed_with_audio(ctx, dec, out.input_ids, out.audio);
    x = causal_lm::chunk_blocks(ctx, graph, x, dec, cache, t_verify, max_n_kv, out.mask, out.positions, out.kv_idx,
                                use_flash);
    if (!x) return out;
    head(ctx, graph, dec, x, "verify.logits", "verify.argmax", &out.logits, &out.argmax);
    out.graph = graph;
    return out;
}

// Runs n_batch prompts padded to t_prompt through the decoder together and returns logits for one
// position of each. It exists only for flash attention, and the cache must have been made for
// exactly n_batch sequences.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                                const KvCache & cache, ggml_tensor * scales, int32_t t_prompt,
                                                int32_t n_batch, bool use_flash) {
    BatchedPrefillGraph out;
    if (!ctx || t_prompt <= 0 || n_batch <= 0 || !use_flash || !cache_holds(cache, t_prompt) ||
        cache.n_seq != n_batch) {
        log_message(kLogError, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", t_prompt,
                    n_batch);
        return out;
    }
    out.t_prompt = t_prompt;
    out.n_batch = n_batch;
    const int64_t hsz = hp.hidden_size;
    const LmDecoder dec = decoder_view(ctx, w, hp, scales);
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.batched.input_ids", t_prompt, n_batch);
    // The rows are laid out sequence after sequence: position p of sequence b is row b × t_prompt
    // + p. With t_prompt = 50, position 3 of sequence 2 is row 103.
    out.audio_dense = new_input(ctx, GGML_TYPE_F32, "dec.batched.audio_dense", hsz, int64_t{t_prompt} * n_batch);
    // Positions and mask are shared by the batch, so prompts must be padded at the end, where a
    // causal mask keeps the padding from reaching earlier rows.
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.batched.positions", t_prompt);
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.batched.mask", t_prompt, t_prompt);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "dec.batched.kv_idx", t_prompt, n_batch);
    // Each index counts within its own sequence. Padded to 50, prompts of 50 and 42 tokens have
    // indices 49 and 41; taking the final row for both would read padding for the shorter one.
    out.last_idx = new_input(ctx, GGML_TYPE_I32, "dec.batched.last_idx", 1, n_batch);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (!graph) {
        log_message(kLogError, "voxtral_realtime prefill(batched): graph alloc failed");
        return out;
    }
    // The ids are flattened because the embedding table has no batch dimension to match theirs;
    // the sequences are separated again after the audio is added.
    ggml_tensor * ids = ggml_reshape_1d(ctx, out.input_ids, int64_t{t_prompt} * n_batch);
    ggml_tensor * x = causal_lm::input_rows(ctx, dec, embed_with_audio(ctx, dec, ids, out.audio_dense));
    x = ggml_reshape_3d(ctx, x, hsz, t_prompt, n_batch);
    for (size_t l = 0; l < dec.blocks.size() && x; ++l)
        x = causal_lm::block_prefill_batched(ctx, graph, x, dec.blocks[l], dec.hp, cache, static_cast<int32_t>(l),
                                             t_prompt, n_batch, out.mask, out.positions, out.kv_idx, true);
    if (!x) return out;
    // One row per sequence is picked before the head, which spares computing vocabulary-sized
    // logits for the other positions.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, out.last_idx), hsz, n_batch);
    head(ctx, graph, dec, last, "dec.batched.logits", "dec.batched.argmax", &out.logits, &out.argmax);
    out.graph = graph;
    return out;
}

// Decodes one token for each of n_batch sequences. Position, cache row and mask are given per
// sequence, so prompts of different lengths can advance together, each from its own end.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                          const KvCache & cache, ggml_tensor * scales, int32_t max_n_kv,
                                          int32_t n_batch, bool use_flash) {
    BatchedStepGraph out;
    if (!ctx || max_n_kv <= 0 || n_batch <= 0 || !use_flash || !cache_holds(cache, max_n_kv) ||
        cache.n_seq != n_batch) {
        log_message(kLogError, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
                    n_batch);
        return out;
    }
    out.max_n_kv = max_n_kv;
    out.n_batch = n_batch;
    const LmDecoder dec = decoder_view(ctx, w, hp, scales);
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "step.batched.input_ids", n_batch);
    out.audio = new_input(ctx, GGML_TYPE_F32, "step.batched.audio_in", hp.hidden_size, n_batch);
    out.positions = new_input(ctx, GGML_TYPE_I32, "step.batched.position", n_batch);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.batched.kv_idx", 1, n_batch);
    // The sequences sit in the fourth dimension, which gives each its own row of visible cache
    // entries; a shared row would expose unused rows of the shorter sequences.
    out.mask = new_input(ctx, GGML_TYPE_F16, "step.batched.mask", max_n_kv, 1, 1, n_batch);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (!graph) {
        log_message(kLogError, "voxtral_realtime step(batched): graph alloc failed");
        return out;
    }
    ggml_tensor * x = causal_lm::input_rows(ctx, dec, embed_with_audio(ctx, dec, out.input_ids, out.audio));
    for (size_t l = 0; l < dec.blocks.size() && x; ++l)
        x = causal_lm::block_step_batched(ctx, graph, x, dec.blocks[l], dec.hp, cache, static_cast<int32_t>(l),
                                          max_n_kv, n_batch, out.mask, out.positions, out.kv_idx, true);
    if (!x) return out;
    // The logits come out as [V, n_batch] and the arg-max as one token per sequence, in the order
    // of input_ids.
    head(ctx, graph, dec, x, "step.batched.logits", "step.batched.argmax", &out.logits, &out.argmax);
    out.graph = graph;
    return out;
}

}  // namespace sornak::voxtral_realtime
