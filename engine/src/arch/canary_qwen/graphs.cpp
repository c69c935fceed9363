#include "arch/canary_qwen/graphs.h"

#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/encoder_graph.h"
#include "graph/helpers.h"

namespace sornak::canary_qwen {
namespace {

constexpr int kLargeGraphNodes = 16384;
constexpr int kStepGraphNodes = 8192;

ggml_tensor * tap(ggml_tensor * t, const char * name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

ggml_tensor * layer_tap(ggml_tensor * t, int layer) {
    ggml_format_name(t, "dec.block.%d.out", layer);
    dump_mark_output(t);
    return t;
}

ggml_tensor * final_norm(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                         ggml_tensor * x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// The output projection is the token-embedding matrix: [H, n] → [V, n].
ggml_tensor * logits_of(ggml_context * ctx, const CanaryQwenWeights & w, ggml_tensor * normed) {
    return ggml_mul_mat(ctx, w.token_embd, normed);
}

}  // namespace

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
    if (g.mid_out) ggml_format_name(g.mid_out, "enc.block.%d.out", g.mid_index);
    if (g.last_out) ggml_format_name(g.last_out, "enc.block.%d.out", g.last_index);
    ggml_tensor * x = ggml_reshape_2d(ctx, g.output, g.output->ne[0], g.output->ne[1]);  // [D, T]
    out.final = tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    out.output = tap(linear(ctx, w.proj_w, w.proj_b, x), "perception.proj.out");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kLargeGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "canary_qwen encoder: ggml_new_graph_custom failed");
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    ggml_build_forward_expand(out.graph, out.final);
    return out;
}

PrefillGraph build_prefill_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 const KvCache & cache, int t_prompt, int t_audio, int prefix_len, int suffix_len,
                                 int32_t flags) {
    PrefillGraph out;
    if (!ctx || t_prompt <= 0 || t_audio < 0) {
        log_message(kLogError, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
        return out;
    }
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
        log_message(kLogError, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                    prefix_len, t_audio, suffix_len, t_prompt);
        return out;
    }
    if (!cache.k || !cache.v) {
        log_message(kLogError, "canary_qwen decoder: kv_cache not initialized");
        return out;
    }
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
    if (t_audio > 0) out.audio_in = new_input(ctx, GGML_TYPE_F32, "dec.audio_in", H, t_audio);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", t_prompt);
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", t_prompt, t_prompt);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kLargeGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "canary_qwen decoder: ggml_new_graph_custom failed");
        return out;
    }

    ggml_tensor * e = ggml_get_rows(ctx, w.token_embd, out.input_ids);  // [H, T_prompt]
    ggml_tensor * x = e;
    if (t_audio > 0) {
        // The placeholders' embeddings give way to the audio rows.
        x = out.audio_in;
        if (prefix_len > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, H, prefix_len, e->nb[1], 0), x, 1);
        if (suffix_len > 0) {
            const size_t at = static_cast<size_t>(prefix_len + t_audio) * e->nb[1];
            x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, H, suffix_len, e->nb[1], at), 1);
        }
    }
    out.audio_injected = tap(x, "dec.audio_injected");

    const LmHparams lm = lm_hparams(hp);
    const int n_layers = static_cast<int>(w.blocks.size());
    const int32_t flash = flags & 0xff;
    for (int l = 0; l < n_layers; ++l) {
        const int32_t layer_flags = flash | (l == n_layers - 1 ? (flags & kPrefillLastRow) : 0);
        x = causal_lm::block_prefill(ctx, graph, x, w.blocks[static_cast<size_t>(l)].lm, lm, cache, l, t_prompt,
                                     out.mask, out.positions, layer_flags, 0, 1);
        if (!x) return out;
        if (l == 0) out.block0_out = layer_tap(x, l);
        if (l == n_layers / 2) out.mid_out = layer_tap(x, l);
        if (l == n_layers - 1) out.last_out = layer_tap(x, l);
    }
    ggml_tensor * n = final_norm(ctx, w, hp, x);
    out.before_head = tap(n, "dec.out_before_head");
    if (n->ne[1] > 1) n = ggml_cont(ctx, ggml_view_2d(ctx, n, H, 1, n->nb[1], (n->ne[1] - 1) * n->nb[1]));
    ggml_tensor * logits = ggml_reshape_1d(ctx, logits_of(ctx, w, n), hp.vocab_size);
    out.logits = tap(logits, "dec.logits_raw.gen0");
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.logits);
    for (ggml_tensor * t : {out.audio_injected, out.block0_out, out.mid_out, out.last_out, out.before_head})
        if (t) ggml_build_forward_expand(graph, t);
    out.graph = graph;
    return out;
}

StepGraph build_step_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                           const KvCache & cache, int max_n_kv, bool flash) {
    StepGraph out;
    if (!ctx || max_n_kv <= 0) {
        log_message(kLogError, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
        return out;
    }
    if (!cache.k) {
        log_message(kLogError, "canary_qwen step: kv_cache not initialized");
        return out;
    }
    if (cache.n_ctx < max_n_kv) {
        log_message(kLogError, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return out;
    }
    out.max_n_kv = max_n_kv;
    out.input_id = new_input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    out.position = new_input(ctx, GGML_TYPE_I32, "step.position", 1);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    out.mask = new_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "canary_qwen step: ggml_new_graph_custom failed");
        return out;
    }
    const LmHparams lm = lm_hparams(hp);
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.input_id);
    for (size_t l = 0; l < w.blocks.size() && x; ++l) {
        x = causal_lm::block_step(ctx, graph, x, w.blocks[l].lm, lm, cache, static_cast<int32_t>(l), max_n_kv, out.mask,
                                  out.position, out.kv_idx, flash);
    }
    if (!x) return out;
    out.logits =
        name_tensor(ggml_reshape_1d(ctx, logits_of(ctx, w, final_norm(ctx, w, hp, x)), hp.vocab_size), "step.logits");
    out.argmax = name_tensor(ggml_argmax(ctx, out.logits), "step.argmax");
    ggml_set_output(out.logits);
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    ggml_build_forward_expand(graph, out.logits);
    out.graph = graph;
    return out;
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w,
                                                const CanaryQwenHParams & hp, const KvCache & cache, int t,
                                                int t_audio_max, int n_seq, bool flash) {
    BatchedPrefillGraph out;
    if (!ctx || t <= 0 || t_audio_max <= 0 || n_seq <= 0 || !flash || !cache.k || cache.n_seq != n_seq ||
        cache.n_ctx < t) {
        log_message(kLogError, "canary_qwen prefill(batched): invalid arg");
        return out;
    }
    const int64_t H = hp.hidden_size, slots = int64_t{t} * n_seq;
    out.t = t;
    out.t_audio_max = t_audio_max;
    out.n_seq = n_seq;
    out.ids = new_input(ctx, GGML_TYPE_I32, nullptr, t, n_seq);
    out.audio = new_input(ctx, GGML_TYPE_F32, nullptr, H, slots);
    out.text_mask = new_input(ctx, GGML_TYPE_F32, nullptr, 1, slots);
    out.positions = new_input(ctx, GGML_TYPE_I32, nullptr, t);
    out.mask = new_input(ctx, GGML_TYPE_F16, nullptr, t, t);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, nullptr, t, n_seq);
    out.last_rows = new_input(ctx, GGML_TYPE_I32, nullptr, 1, n_seq);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kLargeGraphNodes, false);
    if (!graph) return out;

    ggml_tensor * e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, out.ids, slots));  // [H, slots]
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, e, out.text_mask), out.audio);
    x = ggml_reshape_3d(ctx, x, H, t, n_seq);
    const LmHparams lm = lm_hparams(hp);
    for (size_t l = 0; l < w.blocks.size(); ++l) {
        x = causal_lm::block_prefill_batched(ctx, graph, x, w.blocks[l].lm, lm, cache, static_cast<int32_t>(l), t,
                                             n_seq, out.mask, out.positions, out.kv_idx, true);
        if (!x) return out;
    }
    // Each utterance's last prompt token: one row of its [H, T] block.
    ggml_tensor * r = ggml_get_rows(ctx, x, out.last_rows);  // [H, 1, n_seq]
    r = ggml_reshape_2d(ctx, r, H, n_seq);
    out.logits = logits_of(ctx, w, final_norm(ctx, w, hp, r));  // [V, n_seq]
    out.argmax = ggml_argmax(ctx, out.logits);
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    ggml_build_forward_expand(graph, out.logits);
    out.graph = graph;
    return out;
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                          const KvCache & cache, int max_n_kv, int n_seq, bool flash) {
    BatchedStepGraph out;
    if (!ctx || max_n_kv <= 0 || n_seq <= 0 || !flash || !cache.k || cache.n_seq != n_seq || cache.n_ctx < max_n_kv) {
        log_message(kLogError, "canary_qwen step(batched): invalid arg");
        return out;
    }
    out.max_n_kv = max_n_kv;
    out.n_seq = n_seq;
    out.ids = new_input(ctx, GGML_TYPE_I32, nullptr, n_seq);
    out.positions = new_input(ctx, GGML_TYPE_I32, nullptr, n_seq);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, nullptr, 1, n_seq);
    out.mask = new_input(ctx, GGML_TYPE_F16, nullptr, max_n_kv, 1, 1, n_seq);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (!graph) return out;
    const LmHparams lm = lm_hparams(hp);
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.ids);  // [H, n_seq]
    for (size_t l = 0; l < w.blocks.size(); ++l) {
        x = causal_lm::block_step_batched(ctx, graph, x, w.blocks[l].lm, lm, cache, static_cast<int32_t>(l), max_n_kv,
                                          n_seq, out.mask, out.positions, out.kv_idx, true);
        if (!x) return out;
    }
    out.logits = logits_of(ctx, w, final_norm(ctx, w, hp, x));
    out.argmax = ggml_argmax(ctx, out.logits);
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    ggml_build_forward_expand(graph, out.logits);
    out.graph = graph;
    return out;
}

}  // namespace sornak::canary_qwen
