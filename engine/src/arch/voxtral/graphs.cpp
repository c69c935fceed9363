/*
 * Describes the encoder and decoder computations as ggml graphs without running them. The three
 * builders written out here check their arguments, create named input tensors, chain operations on
 * them and expand the wanted results into a graph. Mel frames pass through the encoder and the
 * projector, and the projected rows come back as the enc_out input of the prompt and chunk graphs,
 * which splice them between token embeddings. Those graphs write the key-value cache that the step
 * graphs continue from. The step and batched decoder builders delegate to causal_lm, the batched
 * ones after checks of their own.
 */
#include "arch/voxtral/graphs.h"

#include <cstdio>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/audio_encoder_block.h"
#include "graph/convolution.h"
#include "graph/helpers.h"
#include "speech_llm/frame_projector.h"

namespace sornak::voxtral {
namespace {

// A node capacity, not a count: ggml asserts when an expansion goes past it, so a deeper encoder
// or more operations per block may need a larger value.
constexpr int kEncoderGraphNodes = 8192;
constexpr int kPrefillGraphNodes = 16384;

// Windows of mel frames [M, F, C] → encoder frames [d, F / 2, C] after the final norm; the layer
// outputs into `layers` when it is given.
ggml_tensor * encode(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHparams & hp, ggml_tensor * mel,
                     bool flash, std::vector<ggml_tensor *> * layers) {
    // ggml_permute yields a strided view, and ggml_cont lays it out again so that the convolutions
    // run along contiguous time.
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [F, M, C], time innermost
    x = conv1d_bias_gelu(ctx, w.conv0_w, w.conv0_b, x, 1, 1);              // [F, d, C]
    // This second convolution halves the time axis: F = 3000 mel frames give P = 1500 positions.
    x = conv1d_bias_gelu(ctx, w.conv1_w, w.conv1_b, x, 2, 1);              // [P, d, C]
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                  // [d, P, C]
    // ggml_add repeats its second operand, so all C windows share one table of positions. The
    // table must fit P exactly, which is why both encoder builders call check_frames before
    // encode.
    x = ggml_add(ctx, x, w.pos_emb);
    for (size_t l = 0; l < w.enc_layers.size(); ++l) {
        x = audio_encoder_block(ctx, x, nullptr, w.enc_layers[l], hp.enc_n_heads, flash);
        // The batched builder passes null and gets no per-layer outputs; x itself goes on to the
        // next block unchanged by the tap.
        if (!layers) continue;
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", static_cast<int>(l));
        layers->push_back(dump_tap(x, name));
    }
    return layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
}

// The number of mel frames must be even and give exactly max_source_positions encoder frames.
bool check_frames(const char * label, int32_t n_mel_frames, const VoxtralHparams & hp, bool batched) {
    // The division truncates, so 3001 frames would pass as 1500. Both callers therefore reject odd
    // counts before they call this.
    const int32_t t_enc = n_mel_frames / 2, p = hp.max_source_positions;
    if (t_enc == p) return true;
    if (batched)
        log_message(kLogError, "%s: T_enc=%d != max_source_positions=%d", label, t_enc, p);
    else
        log_message(kLogError, "%s: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)", label,
                    t_enc, p, 2 * p);
    return false;
}

// Tests that the cache tensors exist, not that they are large enough; the callers compare n_ctx
// with their own row counts afterwards.
bool check_cache(const char * label, const KvCache & cache) {
    if (cache.k && cache.v) return true;
    log_message(kLogError, "%s: kv_cache not initialized", label);
    return false;
}

// A contiguous copy when the rows are an input of the graph, so that naming them keeps the input's name.
ggml_tensor * own_rows(ggml_context * ctx, ggml_tensor * x, const ggml_tensor * input) {
    return x == input ? ggml_cont(ctx, x) : x;
}

}  // namespace

// Builds the graph for a single window and keeps the intermediate results reachable. encode leaves
// a window dimension of 1, which the reshape to [d, P] drops. result and proj_out are the same
// tensor. On failure graph stays null, although mel_in and other tensors may already be set, so
// callers must test graph.
EncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHparams & hp,
                                 int32_t n_mel_frames, bool use_flash) {
    EncoderGraph out;
    if (!ctx || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
        log_message(kLogError, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return out;
    }
    if (!check_frames("voxtral encoder", n_mel_frames, hp, false)) return out;
    out.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.num_mel_bins, n_mel_frames);
    ggml_tensor * x = encode(ctx, w, hp, out.mel_in, use_flash, &out.layer_outs);
    out.enc_out = dump_tap(ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), "enc.out");
    out.proj_out = dump_tap(
        speech_llm::project_stacked_frames(ctx, out.enc_out, hp.downsample_factor, w.proj1_w, w.proj2_w), "proj.out");
    // Marking the tensor as an output keeps the graph allocator from reusing its memory for later
    // nodes.
    ggml_set_output(out.proj_out);
    out.result = out.proj_out;
    out.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "voxtral encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.proj_out);
    // Expansion skips tensors already in the graph, so these calls add a tap only where proj_out
    // does not already depend on it.
    ggml_build_forward_expand(out.graph, out.enc_out);
    for (ggml_tensor * t : out.layer_outs) ggml_build_forward_expand(out.graph, t);
    return out;
}

// Runs encode once with the windows along the third dimension, so each keeps its own positions
// from 0 to P - 1. use_flash is a precondition here rather than a choice: false is refused, and
// encode always gets true. The output keeps one slice per window, and no layer outputs are
// collected.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHparams & hp,
                                                int32_t n_mel_frames, int32_t n_chunks, bool use_flash) {
    BatchedEncoderGraph out;
    if (!ctx || n_mel_frames <= 0 || n_mel_frames % 2 != 0 || n_chunks < 1 || !use_flash) {
        log_message(kLogError, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                    n_mel_frames, n_chunks, use_flash ? 1 : 0);
        return out;
    }
    if (!check_frames("voxtral encoder(batched)", n_mel_frames, hp, true)) return out;
    out.mel_in = new_input(ctx, GGML_TYPE_F32, "enc.mel.in.batched", hp.num_mel_bins, n_mel_frames, n_chunks);
    ggml_tensor * x = encode(ctx, w, hp, out.mel_in, true, nullptr);
    ggml_tensor * y = speech_llm::project_stacked_frames(ctx, x, hp.downsample_factor, w.proj1_w, w.proj2_w);
    out.proj_out = name_tensor(ggml_reshape_3d(ctx, y, y->ne[0], y->ne[1], n_chunks), "proj.out.batched");
    ggml_set_output(out.proj_out);
    out.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.proj_out);
    return out;
}

// Builds the whole prompt in one pass. Token ids cover all T_prompt positions, including those the
// audio rows replace, so even the placeholder ids must be valid rows of token_embd. The local
// graph is stored in the result as the last step, so an early return leaves out.graph null even
// when inputs exist.
PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_prompt,
                                 int32_t t_enc, int32_t prefix, int32_t suffix, int32_t flags) {
    PrefillGraph out;
    if (!ctx || t_prompt <= 0 || t_enc <= 0) {
        log_message(kLogError, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", t_prompt, t_enc);
        return out;
    }
    // The sum is taken in 64 bits so that large arguments cannot wrap round to a match. For
    // example, prefix 4, t_enc 375 and suffix 6 require t_prompt = 385.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + t_enc + suffix != t_prompt) {
        log_message(kLogError, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, t_enc,
                    suffix, t_prompt);
        return out;
    }
    if (!check_cache("voxtral decoder", cache)) return out;
    // The prompt takes cache rows 0 to t_prompt - 1, so a prompt of exactly n_ctx rows still fits.
    if (t_prompt > cache.n_ctx) {
        log_message(kLogError, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, cache.n_ctx);
        return out;
    }
    out.t_prompt = t_prompt;
    out.t_enc = t_enc;
    out.prefix = prefix;
    out.suffix = suffix;
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.input_ids", t_prompt);
    out.enc_out = new_input(ctx, GGML_TYPE_F32, "dec.enc_out", dec.hidden, t_enc);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", t_prompt);
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", t_prompt, t_prompt);
    // Created before the blocks, unlike in the encoder builders, because prefill_blocks takes the
    // graph as an argument.
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "voxtral decoder: ggml_new_graph_custom failed");
        return out;
    }
    out.token_emb = dump_tap(ggml_get_rows(ctx, dec.token_embd, out.input_ids), "dec.token_emb");
    ggml_tensor * x = causal_lm::splice_audio_rows(ctx, out.token_emb, out.enc_out, prefix, t_enc, suffix);
    out.audio_injected = dump_tap(own_rows(ctx, x, out.enc_out), "dec.audio_injected");
    // Any nonzero low byte turns on flash attention, the last-row bit passes through, and all
    // other bits are dropped.
    const int32_t block_flags = (flags & 0xff ? kPrefillFlash : 0) | (flags & kPrefillLastRow);
    x = causal_lm::prefill_blocks(ctx, graph, out.audio_injected, dec, cache, t_prompt, out.mask, out.positions,
                                  block_flags, &out.layers);
    if (!x) return out;
    out.logits = causal_lm::last_row_logits(ctx, dec, x, &out.before_head);
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.logits);
    // Some taps can be null, hence the test; the others are expanded so that they are computed
    // even if the logits do not depend on them.
    for (ggml_tensor * t :
         {out.token_emb, out.audio_injected, out.layers.first, out.layers.mid, out.layers.last, out.before_head})
        if (t) ggml_build_forward_expand(graph, t);
    out.graph = graph;
    return out;
}

// Builds part of a prompt whose cache rows are chosen at run time through kv_idx, so the graph
// does not fix where the chunk lies. The segments describe this chunk alone and may each be zero,
// but they must add up to t_chunk, which is at least 1. Hence at least one of input_ids and
// enc_out exists.
ChunkGraph build_chunk_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_chunk,
                             int32_t max_n_kv, int32_t prefix, int32_t n_audio, int32_t suffix, bool use_flash,
                             bool want_logits) {
    ChunkGraph out;
    if (!ctx || t_chunk < 1 || max_n_kv < t_chunk) {
        log_message(kLogError, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, max_n_kv);
        return out;
    }
    if (prefix < 0 || n_audio < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != t_chunk) {
        log_message(kLogError, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", prefix, n_audio, suffix,
                    t_chunk);
        return out;
    }
    if (!check_cache("voxtral decoder", cache)) return out;
    if (max_n_kv > cache.n_ctx) {
        log_message(kLogError, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return out;
    }
    out.t_chunk = t_chunk;
    out.max_n_kv = max_n_kv;
    // A chunk that lies wholly inside the audio, such as 0 + 512 + 0, needs no ids. One with 500 +
    // 12 + 0 takes ids for all 512 positions, and the splice replaces the last 12.
    if (prefix + suffix > 0) out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", t_chunk);
    if (n_audio > 0) out.enc_out = new_input(ctx, GGML_TYPE_F32, "dec.chunk.enc_out", dec.hidden, n_audio);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.chunk.positions", t_chunk);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", t_chunk);
    // One mask row per chunk position, each spanning max_n_kv cache rows, so that a chunk can also
    // attend rows written by earlier chunks.
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", max_n_kv, t_chunk);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "voxtral decoder: ggml_new_graph_custom failed");
        return out;
    }
    // Without token rows the audio rows are the whole input, and no splice is needed.
    ggml_tensor * x = out.enc_out;
    if (out.input_ids)
        x = causal_lm::splice_audio_rows(ctx, ggml_get_rows(ctx, dec.token_embd, out.input_ids), out.enc_out, prefix,
                                         n_audio, suffix);
    x = causal_lm::chunk_blocks(ctx, graph, x, dec, cache, t_chunk, max_n_kv, out.mask, out.positions, out.kv_idx,
                                use_flash);
    if (!x) return out;
    if (want_logits) {
        out.logits = causal_lm::last_row_logits(ctx, dec, x);
        ggml_set_output(out.logits);
        ggml_build_forward_expand(graph, out.logits);
    } else {
        // Without logits the last block's output becomes the root, so the blocks still run and the
        // output head is left out.
        ggml_build_forward_expand(graph, x);
    }
    out.graph = graph;
    return out;
}

DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t max_n_kv,
                                  bool use_flash) {
    return causal_lm::build_step_graph(ctx, dec, cache, max_n_kv, use_flash, "voxtral step");
}

// Requires a cache with exactly n_batch sequences: 7 utterances are refused by a cache made for 8.
// All failed checks share one message and return an empty result with a null graph. use_flash is
// only tested, since the core is always given true.
DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t_prompt, int32_t t_enc, int32_t n_batch,
                                                       bool use_flash) {
    if (!ctx || t_prompt < 1 || t_enc < 1 || n_batch < 1 || !use_flash || !cache.k || cache.n_seq != n_batch ||
        cache.n_ctx < t_prompt) {
        log_message(kLogError, "voxtral prefill(batched): invalid arg");
        return {};
    }
    return causal_lm::build_prefill_graph_batched(ctx, dec, cache, t_prompt, t_enc, n_batch, true,
                                                  "voxtral prefill(batched)");
}

// Applies the same checks as the batched prefill, except that the cache must hold max_n_kv rows
// instead of the prompt's.
DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t max_n_kv, int32_t n_batch, bool use_flash) {
    if (!ctx || max_n_kv < 1 || n_batch < 1 || !use_flash || !cache.k || cache.n_seq != n_batch ||
        cache.n_ctx < max_n_kv) {
        log_message(kLogError, "voxtral step(batched): invalid arg");
        return {};
    }
    return causal_lm::build_step_graph_batched(ctx, dec, cache, max_n_kv, n_batch, true, "voxtral step(batched)");
}

}  // namespace sornak::voxtral
