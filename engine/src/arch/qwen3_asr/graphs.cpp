/*
 * Lays out the ggml graphs of the audio encoder and the text decoder. Audio passes through two of
 * them: the subsample graph turns fixed-size mel chunks into tokens, and its output is fed to the
 * encoder graph, which adds positions, runs the blocks and projects to the decoder's width.
 * chunk_geometry supplies the counts both sides must agree on. The prefill graph then places the
 * audio rows inside the prompt's embeddings, and the step and batched decoder graphs are delegated
 * to causal_lm. The builders compute nothing: the caller allocates, fills the inputs and computes,
 * after checking that the graph is not null.
 */
#include "arch/qwen3_asr/graphs.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/convolution.h"
#include "graph/helpers.h"

namespace sornak::qwen3_asr {
namespace {

constexpr int kEncoderGraphNodes = 8192;
constexpr int kPrefillGraphNodes = 16384;
// Chunks go through the convolutions 16 at a time, so the large im2col intermediates grow with the
// sub-batch and not with the length of the audio.
constexpr int kSubBatchChunks = 16;

// A stride-2 3 × 3 convolution with padding 1, its channel bias and the exact GELU.
ggml_tensor * conv_gelu(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    // Each call halves time and frequency, rounding up: 100 frames become 50, then 25, then 13.
    ggml_tensor * y = conv2d_im2col(ctx, w, x, 2, 2, 1, 1, 1, 1);  // [W', H', Ch, n]
    // Reshaped to [1, 1, Ch, 1] so that one bias value spreads over a whole channel of every
    // chunk.
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    return ggml_gelu_erf(ctx, y);
}

// Position table added to every chunk, the padding of the last chunk dropped: [D, n_tokens].
ggml_tensor * add_positions(ggml_context * ctx, ggml_tensor * subsampled, ggml_tensor * pos, int64_t n_tokens) {
    const int64_t d = subsampled->ne[0];
    // The table covers one chunk and is broadcast over the third dimension, so positions restart
    // at 0 in every chunk.
    ggml_tensor * x = ggml_cont(ctx, ggml_add(ctx, subsampled, pos));
    x = ggml_reshape_2d(ctx, x, d, subsampled->ne[1] * subsampled->ne[2]);
    // Only the last chunk is padded, so its padding sits at the very end and a shorter view
    // removes it: 3 chunks of 13 make 39 rows, of which 33 may be real.
    if (n_tokens < x->ne[1]) x = ggml_view_2d(ctx, x, d, n_tokens, x->nb[1], 0);
    return x;
}

// ln_post, proj1, GELU, proj2.
ggml_tensor * project(ggml_context * ctx, const Weights & w, ggml_tensor * x, ggml_tensor ** ln_post) {
    x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    // Callers that do not want the tap, such as the batched encoder, pass null.
    if (ln_post) *ln_post = dump_tap(x, "enc.ln_post.out");
    x = ggml_gelu_erf(ctx, linear(ctx, w.proj1_w, w.proj1_b, x));
    return linear(ctx, w.proj2_w, w.proj2_b, x);
}

}  // namespace

// For example, n = 250 with n_window = 50 gives chunks of 100 frames, so 3 chunks with 50 frames
// in the last. A full chunk yields 13 tokens and the last one 7, hence padded_tokens = 39 and
// n_audio = 7 + 2 * 13 = 33.
ChunkGeometry chunk_geometry(int32_t n, const Hparams & hp) {
    ChunkGeometry g;
    const int32_t w = hp.n_window;
    g.n_mel_frames = n;
    g.chunk_frames = 2 * w;
    // Without frames or a window the remaining counts keep their defaults; this also avoids a
    // division by zero below.
    if (n < 1 || w < 1) return g;
    // Rounds up; the 64-bit sum cannot overflow for lengths near the int32 limit.
    g.n_chunks = static_cast<int32_t>((int64_t{n} + g.chunk_frames - 1) / g.chunk_frames);
    // Rounding up leaves 1 to chunk_frames frames for the last chunk: 200 frames in chunks of 100
    // give two full ones.
    g.last_chunk_frames = n - (g.n_chunks - 1) * g.chunk_frames;
    if (g.last_chunk_frames == 0) g.last_chunk_frames = g.chunk_frames;
    // The first convolution takes 2 * w to w and the next two halve with rounding up: 50, 25, 13.
    g.tokens_per_chunk = ((w + 1) / 2 + 1) / 2;
    g.last_chunk_tokens = conv_out_len(g.last_chunk_frames);
    g.padded_tokens = g.n_chunks * g.tokens_per_chunk;
    g.n_audio = g.last_chunk_tokens + (g.n_chunks - 1) * g.tokens_per_chunk;
    g.whole_tokens = conv_out_len(n);
    return g;
}

SubsampleGraph build_subsample_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t n_chunks) {
    SubsampleGraph out;
    if (!ctx || n_chunks <= 0) {
        log_message(kLogError, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                    n_chunks);
        return out;
    }
    const int64_t frames = 2 * int64_t{hp.n_window}, m = hp.num_mel_bins;
    const int64_t tokens = conv_out_len(static_cast<int32_t>(frames));
    // Every chunk has the full width, so the caller must pad the last one.
    out.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel_in", frames, m, 1, n_chunks);
    ggml_tensor * all = nullptr;
    for (int32_t s = 0; s < n_chunks; s += kSubBatchChunks) {
        // The last sub-batch takes what is left: 35 chunks run as 16, 16 and 3.
        const int64_t n = std::min<int64_t>(kSubBatchChunks, n_chunks - s);
        // A window onto mel_in starting at chunk s; no data is copied.
        ggml_tensor * x = ggml_view_4d(ctx, out.mel_in, frames, m, 1, n, out.mel_in->nb[1], out.mel_in->nb[2],
                                       out.mel_in->nb[3], static_cast<size_t>(s) * out.mel_in->nb[3]);
        for (int c = 0; c < 3; ++c) x = conv_gelu(ctx, x, w.conv_w[c], w.conv_b[c]);  // [T', Mq, Ch, n]
        // The encoder graph's input is shaped from the computed token count, so a convolution that
        // disagrees is caught here while the graph is still null.
        if (x->ne[0] != tokens) {
            log_message(kLogError, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                        static_cast<long long>(x->ne[0]), static_cast<long long>(tokens));
            return out;
        }
        // Each time step's features, frequency fastest within each channel: [Ch × Mq, T', n].
        x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
        // With 128 mel bins three halvings leave Mq = 16, so 480 channels would give rows of 7680.
        // The ggml_cont above is needed because a permuted view cannot be reshaped.
        x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], n);
        x = ggml_mul_mat(ctx, w.conv_out_w, x);  // [D, T', n]
        // Joined along the chunk dimension in loop order, so chunk i of the output is chunk i of
        // mel_in.
        all = all ? ggml_concat(ctx, all, x, 2) : x;
    }
    out.output = name_tensor(all, "enc.subsample.pass");
    ggml_set_output(out.output);
    // The node budget depends on n_chunks because each sub-batch adds its own set of nodes.
    out.graph = ggml_new_graph_custom(ctx, subsample_graph_nodes(n_chunks), false);
    if (!out.graph) {
        log_message(kLogError, "qwen3_asr subsample: ggml_new_graph_custom failed");
        // Cleared so that a caller testing either field sees the failure.
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, const ChunkGeometry & g,
                                 bool flash) {
    EncoderGraph out;
    out.geometry = g;
    if (!ctx || g.n_chunks <= 0) {
        log_message(kLogError, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                    g.n_chunks);
        return out;
    }
    const int64_t d = hp.enc_d_model;
    // Same shape as the subsample graph's output. It enters as a separate input, so the two graphs
    // can be allocated and computed one after the other.
    out.subsample_in = new_input(ctx, GGML_TYPE_F32, "enc.subsample.out", d, g.tokens_per_chunk, g.n_chunks);
    out.pos_emb_in = new_input(ctx, GGML_TYPE_F32, "enc.pos_emb.in", d, g.tokens_per_chunk);
    ggml_tensor * x = dump_tap(add_positions(ctx, out.subsample_in, out.pos_emb_in, g.n_audio), "enc.pos_add.out");
    out.pos_add = x;
    const int n_layers = static_cast<int>(w.enc_blocks.size());
    for (int l = 0; l < n_layers; ++l) {
        // No mask is needed, since add_positions has already cut the padding and every remaining
        // row is real audio.
        x = audio_encoder_block(ctx, x, nullptr, w.enc_blocks[static_cast<size_t>(l)], hp.enc_n_heads, flash);
        if (l == 0) out.block0_out = dump_tap(x, "enc.block.0.out");
        if (l == n_layers - 1) {
            ggml_format_name(x, "enc.block.%d.out", l);
            dump_mark_output(x);
            out.last_out = x;
        }
    }
    out.output = name_tensor(project(ctx, w, x, &out.ln_post), "enc.proj.out");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "qwen3_asr encoder: ggml_new_graph_custom failed");
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    // The taps are added to the graph by hand; adding a tensor that is already there changes
    // nothing, and a tap that was not set is skipped.
    for (ggml_tensor * t : {out.pos_add, out.block0_out, out.last_out, out.ln_post})
        if (t) ggml_build_forward_expand(out.graph, t);
    return out;
}

// Unlike the single-clip encoder this one keeps the padding, because clips of different lengths
// share one tensor. The attention mask has to hide it, and the caller must ignore the padded rows
// of the output.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                                int32_t n_chunks_max, int32_t n_batch, bool flash) {
    BatchedEncoderGraph out;
    if (!ctx || n_chunks_max <= 0 || n_batch <= 0) {
        log_message(kLogError, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", n_chunks_max,
                    n_batch);
        return out;
    }
    // Every clip takes the room of the longest: 4 chunks of 13 tokens give p = 52 rows each.
    const int64_t d = hp.enc_d_model, tc = conv_out_len(2 * hp.n_window), p = n_chunks_max * tc;
    out.n_batch = n_batch;
    out.n_chunks_max = n_chunks_max;
    out.tokens_per_chunk = static_cast<int32_t>(tc);
    out.padded_tokens = static_cast<int32_t>(p);
    // Clips lie one after another, so chunk c of clip b is at index b * n_chunks_max + c; clips
    // with fewer chunks leave their last slots as padding.
    out.subsample_in = new_input(ctx, GGML_TYPE_F32, "enc.subsample.out", d, tc, int64_t{n_batch} * n_chunks_max);
    out.pos_emb_in = new_input(ctx, GGML_TYPE_F32, "enc.pos_emb.in", d, tc);
    // ggml's flash attention takes its mask as F16, so the caller must write the element type that
    // matches `flash`.
    out.mask = new_input(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, "enc.attn_mask.in", p, p, 1, n_batch);
    ggml_tensor * x = ggml_cont(ctx, ggml_add(ctx, out.subsample_in, out.pos_emb_in));
    // Merges each clip's chunks into one sequence, so attention reaches across chunk borders.
    x = ggml_reshape_3d(ctx, x, d, p, n_batch);
    for (const EncoderBlock & b : w.enc_blocks) x = audio_encoder_block(ctx, x, out.mask, b, hp.enc_n_heads, flash);
    out.output = name_tensor(project(ctx, w, x, nullptr), "enc.proj.out");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

// Builds the pass that runs the whole prompt once and fills the cache from row 0. The graph field
// is set last, so every early return leaves it null even when some inputs have already been
// created.
PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const Hparams & hp, const KvCache & cache,
                                 int32_t t_prompt, int32_t n_audio, int32_t prefix, int32_t suffix, bool flash,
                                 bool last_row_only, int32_t cache_start, int32_t n_seq) {
    PrefillGraph out;
    if (!ctx || t_prompt <= 0 || n_audio <= 0) {
        log_message(kLogError, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", t_prompt, n_audio);
        return out;
    }
    // The three parts must fill the prompt exactly, for example 9 + 33 + 6 = 48; the 64-bit sum
    // keeps huge values from wrapping into a match.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != t_prompt) {
        log_message(kLogError, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix,
                    n_audio, suffix, t_prompt);
        return out;
    }
    if (!cache.k || !cache.v) {
        log_message(kLogError, "qwen3_asr decoder: kv_cache not initialized");
        return out;
    }
    // The prompt needs one cache row per token.
    if (cache.n_ctx < t_prompt) {
        log_message(kLogError, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, cache.n_ctx);
        return out;
    }
    if (cache_start != 0 || n_seq != 1) {
        log_message(kLogError, "qwen3_asr decoder: the prompt fills a single cache from row 0 (start %d, %d rows)",
                    cache_start, n_seq);
        return out;
    }
    out.t_prompt = t_prompt;
    out.n_audio = n_audio;
    out.prefix = prefix;
    out.suffix = suffix;
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.input_ids", t_prompt);
    out.enc_out = new_input(ctx, GGML_TYPE_F32, "dec.enc_out", hp.output_dim, n_audio);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", t_prompt);
    // F16 whatever `flash` says, unlike the batched encoder's mask.
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", t_prompt, t_prompt);
    // Created before the layers, because prefill_blocks is given the graph to add to.
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_tensor * e = dump_tap(ggml_get_rows(ctx, dec.token_embd, out.input_ids), "dec.token_emb");
    ggml_tensor * x = causal_lm::splice_audio_rows(ctx, e, out.enc_out, prefix, n_audio, suffix);
    out.token_emb = e;
    out.audio_injected = dump_tap(x, "dec.audio_injected");
    DecoderLayerTaps taps;
    const int32_t flags = (flash ? kPrefillFlash : 0) | (last_row_only ? kPrefillLastRow : 0);
    x = causal_lm::prefill_blocks(ctx, graph, x, dec, cache, t_prompt, out.mask, out.positions, flags, &taps);
    if (!x) return out;
    out.block0_out = taps.first;
    out.last_out = taps.last;
    out.logits = causal_lm::last_row_logits(ctx, dec, x, &out.before_head);
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.logits);
    // As in the encoder, taps are added explicitly and unset ones skipped.
    for (ggml_tensor * t : {out.token_emb, out.audio_injected, out.block0_out, out.last_out, out.before_head})
        if (t) ggml_build_forward_expand(graph, t);
    out.graph = graph;
    return out;
}

DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t max_n_kv,
                                  bool flash) {
    // The layout belongs to causal_lm; this wrapper and the two batched ones below add only the
    // label that names the model and the pass.
    return causal_lm::build_step_graph(ctx, dec, cache, max_n_kv, flash, "qwen3_asr step");
}

DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t_max, int32_t n_audio_max, int32_t n_batch,
                                                       bool flash) {
    return causal_lm::build_prefill_graph_batched(ctx, dec, cache, t_max, n_audio_max, n_batch, flash,
                                                  "qwen3_asr prefill(batched)");
}

DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t max_n_kv, int32_t n_batch, bool flash) {
    return causal_lm::build_step_graph_batched(ctx, dec, cache, max_n_kv, n_batch, flash, "qwen3_asr step(batched)");
}

// Row p starts at p * dim and holds half sines, then half cosines. With dim = 4 and base = 10000
// the rates are 1 and 0.0001, so row 1 is about 0.841, 0.0001, 0.540, 1.0.
std::vector<float> sinusoid_table(int32_t dim, int32_t positions, double base) {
    // Negative sizes are clamped to 0, since converted to size_t they would ask for an enormous
    // vector. A width the formula cannot serve returns this table still all zeros.
    std::vector<float> t(static_cast<size_t>(std::max(dim, 0)) * static_cast<size_t>(std::max(positions, 0)), 0.0f);
    // Width 2 would divide by zero below; such an encoder is refused at load.
    if (dim < 4 || dim % 2 != 0 || positions <= 0) return t;
    const int32_t half = dim / 2;
    // The rates fall geometrically from 1 at j = 0 to 1 / base at j = half - 1, which is why the
    // divisor is half - 1.
    const double inc = std::log(base) / (half - 1);
    for (int32_t p = 0; p < positions; ++p)
        for (int32_t j = 0; j < half; ++j) {
            const double a = p * std::exp(-inc * j);
            t[static_cast<size_t>(p) * dim + j] = static_cast<float>(std::sin(a));
            t[static_cast<size_t>(p) * dim + half + j] = static_cast<float>(std::cos(a));
        }
    return t;
}

}  // namespace sornak::qwen3_asr
