/*
 * Builds the ggml graphs for the speech encoder with its projection and for the language model's
 * prefill and step passes, single and batched. Nothing is computed here: each builder returns
 * tensor handles, and the caller allocates the graph, fills the inputs and runs it. The prefill
 * has to run before the steps, which continue from the cache it filled. lm_decoder turns this
 * model's weights into the form the shared causal_lm builders take. In the two builders written
 * out here, a null graph in the result means failure, even when other handles are set.
 */
#include "arch/canary_qwen/graphs.h"

#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/encoder_graph.h"
#include "graph/helpers.h"

namespace sornak::canary_qwen {
namespace {

// A ggml graph has a fixed node capacity and can't grow while it is expanded, so this must stay
// above the largest graph built here.
constexpr int kLargeGraphNodes = 16384;

}  // namespace

// Runs the shared encoder builder, then adds the projection to the language model's width and
// collects everything in a graph of its own.
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 int n_mel_frames, int kv_cast, bool flash, const char * backend_name) {
    EncoderGraph out;
    if (!ctx || n_mel_frames <= 0) {
        log_message(kLogError, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                    n_mel_frames);
        return out;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_message(kLogError, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                    hp.subsampling_factor, hp.num_mels);
        return out;
    }
    const fastconformer::EncoderGraph g =
        fastconformer::build_encoder_graph(ctx, w.encoder, encoder_hparams(hp), n_mel_frames, kv_cast, backend_name,
                                           nullptr, 1, flash ? 0 : fastconformer::kEncoderNoFlash);
    out.mel_in = g.mel_in;
    out.pos_emb_in = g.pos_emb_in;
    out.pre_encode_out = g.pre_encode_out;
    out.block0_out = g.block0_out;
    out.mid_out = g.mid_out;
    out.last_out = g.last_out;
    if (!g.graph || !g.output) return out;
    // The names carry the real block number: a mid_index of 16 gives "enc.block.16.out".
    if (g.mid_out) ggml_format_name(g.mid_out, "enc.block.%d.out", g.mid_index);
    if (g.last_out) ggml_format_name(g.last_out, "enc.block.%d.out", g.last_index);
    // A reshape must keep the element count, so this works only while the encoder output has no
    // dimension beyond the second larger than 1.
    ggml_tensor * x = ggml_reshape_2d(ctx, g.output, g.output->ne[0], g.output->ne[1]);  // [D, T]
    // ggml_transpose only makes a view with swapped strides; ggml_cont writes it out as a
    // contiguous [T, D] tensor. The projection below still reads the untransposed x.
    out.final = dump_tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    out.output = dump_tap(linear(ctx, w.proj_w, w.proj_b, x), "perception.proj.out");
    ggml_set_output(out.output);
    // The shared builder's graph served only as a sign of success. It lacks the projection, so a
    // new one is expanded from the final tensors, which pulls in the encoder nodes as their
    // sources.
    out.graph = ggml_new_graph_custom(ctx, kLargeGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "canary_qwen encoder: ggml_new_graph_custom failed");
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    // `final` branches off beside the projection and isn't a source of `output`, so it would not
    // be computed without its own expansion.
    ggml_build_forward_expand(out.graph, out.final);
    return out;
}

// Copies tensor handles and sizes, not weight data, so building it anew for each graph is cheap.
LmDecoder lm_decoder(const CanaryQwenWeights & w, const CanaryQwenHParams & hp) {
    LmDecoder dec;
    dec.token_embd = w.token_embd;
    dec.output_norm = w.output_norm;
    dec.blocks = lm_blocks(w.blocks);
    dec.hp = lm_hparams(hp);
    dec.hidden = hp.hidden_size;
    dec.vocab = hp.vocab_size;
    return dec;
}

// Takes the whole prompt in one pass, with the audio rows spliced between prefix and suffix, and
// yields logits for the last position only. The arguments are checked before any tensor is
// created.
PrefillGraph build_prefill_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 const KvCache & cache, int t_prompt, int t_audio, int prefix_len, int suffix_len,
                                 int32_t flags) {
    PrefillGraph out;
    if (!ctx || t_prompt <= 0 || t_audio < 0) {
        log_message(kLogError, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
        return out;
    }
    // The three parts must cover the prompt exactly: a prefix of 10, 50 audio rows and a suffix of
    // 4 need t_prompt 64. The sum is 64-bit so that large values can't wrap into a match.
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
        log_message(kLogError, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                    prefix_len, t_audio, suffix_len, t_prompt);
        return out;
    }
    if (!cache.k || !cache.v) {
        log_message(kLogError, "canary_qwen decoder: kv_cache not initialized");
        return out;
    }
    // Every prompt position needs a place in the cache. Equality passes but leaves no place for a
    // later step.
    if (cache.n_ctx < t_prompt) {
        log_message(kLogError, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, cache.n_ctx);
        return out;
    }
    const int64_t H = hp.hidden_size;
    out.t_prompt = t_prompt;
    out.t_audio = t_audio;
    out.prefix_len = prefix_len;
    out.suffix_len = suffix_len;
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.input_ids", t_prompt);
    // Without audio the handle stays null, so the caller must test it before uploading.
    if (t_audio > 0) out.audio_in = new_input(ctx, GGML_TYPE_F32, "dec.audio_in", H, t_audio);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", t_prompt);
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", t_prompt, t_prompt);
    // Created before the layers because prefill_blocks takes the graph as an argument.
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kLargeGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "canary_qwen decoder: ggml_new_graph_custom failed");
        return out;
    }

    const LmDecoder dec = lm_decoder(w, hp);
    // All t_prompt ids are looked up, including those in the audio span, so the placeholders there
    // must also be valid row numbers.
    ggml_tensor * e = ggml_get_rows(ctx, w.token_embd, out.input_ids);  // [H, T_prompt]
    ggml_tensor * x = causal_lm::splice_audio_rows(ctx, e, out.audio_in, prefix_len, t_audio, suffix_len);
    out.audio_injected = dump_tap(x, "dec.audio_injected");
    DecoderLayerTaps taps;
    x = causal_lm::prefill_blocks(ctx, graph, x, dec, cache, t_prompt, out.mask, out.positions, flags, &taps);
    // The input handles are already set at this point, so only the null graph tells the caller
    // that the build failed.
    if (!x) return out;
    out.block0_out = taps.first;
    out.mid_out = taps.mid;
    out.last_out = taps.last;
    ggml_tensor * n = causal_lm::output_norm(ctx, dec, x);
    out.before_head = dump_tap(n, "dec.out_before_head");
    // Keeps the last position so that the output head isn't run over the whole prompt. With 64
    // rows the view starts at 63 * nb[1]. A single row is used as it is.
    if (n->ne[1] > 1) n = ggml_cont(ctx, ggml_view_2d(ctx, n, H, 1, n->nb[1], (n->ne[1] - 1) * n->nb[1]));
    ggml_tensor * logits = ggml_reshape_1d(ctx, causal_lm::output_logits(ctx, dec, n), hp.vocab_size);
    out.logits = dump_tap(logits, "dec.logits_raw.gen0");
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.logits);
    // Keeps the taps in the graph even where the logits don't depend on them. Expanding a tensor
    // that is already there adds nothing.
    for (ggml_tensor * t : {out.audio_injected, out.block0_out, out.mid_out, out.last_out, out.before_head})
        if (t) ggml_build_forward_expand(graph, t);
    // Set last, so every earlier return leaves the graph null.
    out.graph = graph;
    return out;
}

StepGraph build_step_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                           const KvCache & cache, int max_n_kv, bool flash) {
    return causal_lm::build_step_graph(ctx, lm_decoder(w, hp), cache, max_n_kv, flash, "canary_qwen step");
}

// One t and one t_audio_max hold for all n_seq sequences, so the caller has to fit shorter prompts
// and audio to these common sizes.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w,
                                                const CanaryQwenHParams & hp, const KvCache & cache, int t,
                                                int t_audio_max, int n_seq, bool flash) {
    return causal_lm::build_prefill_graph_batched(ctx, lm_decoder(w, hp), cache, t, t_audio_max, n_seq, flash,
                                                  "canary_qwen prefill(batched)");
}

// max_n_kv fixes the cache window the graph is built for, so a larger window needs a new graph.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                          const KvCache & cache, int max_n_kv, int n_seq, bool flash) {
    return causal_lm::build_step_graph_batched(ctx, lm_decoder(w, hp), cache, max_n_kv, n_seq, flash,
                                               "canary_qwen step(batched)");
}

}  // namespace sornak::canary_qwen
