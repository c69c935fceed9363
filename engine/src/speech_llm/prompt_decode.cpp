#include "speech_llm/prompt_decode.h"

#include <algorithm>
#include <string>

#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/lm_prompt_inputs.h"

namespace sornak::speech_llm {
namespace {

bool allocate(sornak_session & s, ggml_cgraph * graph, const PromptDecodeSpec & spec, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, spec.lm.arch, site, -1);
}

sornak_status prepare_cache(KvCache & cache, int32_t rows, const PromptDecodeSpec & spec) {
    const LmHparams & hp = spec.lm.decoder->hp;
    const int32_t n_layers = static_cast<int32_t>(spec.lm.decoder->blocks.size());
    if (causal_lm::kv_reuse_or_init(&cache, spec.lm.backend, rows, hp.n_kv_head, hp.head_dim, n_layers,
                                    spec.lm.kv_type))
        return SORNAK_STATUS_OK;
    log_message(kLogError,
                "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. "
                "Lower sornak_session_params.n_ctx or shorten the audio.",
                spec.run_label, rows, hp.n_kv_head, hp.head_dim, n_layers);
    return SORNAK_STATUS_OUT_OF_MEMORY;
}

// The prompt through the prefill graph; its first token goes to *first.
sornak_status prefill(sornak_session & s, KvCache & cache, const AudioPrompt & prompt, const float * audio,
                      const PromptGraphBuilder & build, const PromptDecodeSpec & spec, int32_t * first,
                      PromptDecodeTimes & t) {
    const int64_t t0 = now_us();
    const int32_t n = prompt.length();
    if (spec.prefill_context_bytes > 0 && !s.reset_run_context(spec.prefill_context_bytes)) {
        log_message(kLogError, "%s: ggml_init for compute_ctx failed", spec.run_label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const PromptGraph g = build(s.run_ctx, cache, !dump_enabled());
    if (!g.graph || !g.logits) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, spec, spec.prefill_site)) {
        log_message(kLogError,
                    "%s: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                    "sornak_session_params.n_ctx or shorten the audio.",
                    spec.run_label, n);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.ids, prompt.ids().data(), 0, ggml_nbytes(g.ids));
    if (g.audio) ggml_backend_tensor_set(g.audio, audio, 0, ggml_nbytes(g.audio));
    const std::vector<int32_t> positions = prompt_positions(n);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    const std::vector<ggml_fp16_t> mask = prompt_causal_mask(n);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    const int64_t t1 = now_us();
    t.prefill_setup_us += t1 - t0;
    const ggml_status st = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (st != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: prefill graph compute failed (%d)", spec.run_label, static_cast<int>(st));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    const int64_t t2 = now_us();
    t.prefill_compute_us = t2 - t1;
    cache.n_past = cache.n_used = n;
    if (dump_enabled() && g.dump) g.dump();
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The first of equal maxima wins.
    *first = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    t.logits_us = now_us() - t2;
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status decode_prompt(sornak_session & s, KvCache & cache, const AudioPrompt & prompt, const float * audio,
                            const DecodePlan & plan, const PromptGraphBuilder & build, const PromptDecodeSpec & spec,
                            std::vector<int32_t> * tokens, PromptDecodeTimes * times) {
    PromptDecodeTimes local;
    PromptDecodeTimes & t = times ? *times : local;
    t = PromptDecodeTimes{};
    const int64_t t0 = now_us();
    sornak_status st = prepare_cache(cache, plan.cache_rows, spec);
    t.prefill_setup_us = now_us() - t0;
    if (st != SORNAK_STATUS_OK) return st;
    std::vector<int32_t> out(1);
    if ((st = prefill(s, cache, prompt, audio, build, spec, &out[0], t)) != SORNAK_STATUS_OK) return st;

    const int64_t t1 = now_us();
    const std::string step = spec.step_label;
    if (!s.reset_run_context(spec.step_context_bytes)) {
        log_message(kLogError, "%s: compute context allocation failed — out of memory.", spec.step_label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const int32_t window = std::min(plan.cache_rows, cache.n_ctx);
    const DecoderStepGraph g =
        causal_lm::build_step_graph(s.run_ctx, *spec.lm.decoder, cache, window, spec.lm.flash, spec.step_label);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, spec, spec.step_site)) {
        log_message(kLogError,
                    "%s: decode graph allocation failed — out of memory. Lower sornak_session_params.n_ctx or shorten "
                    "the audio.",
                    spec.step_label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const int64_t t2 = now_us();
    t.step_setup_us = t2 - t1;
    LmGreedyParams params;
    params.n_prompt = prompt.length();
    params.budget = plan.budget;
    params.eos = spec.lm.eos;
    params.label = spec.run_label;
    const std::string compute_what = step + ": graph";
    params.compute_what = compute_what.c_str();
    params.threads = s.run_threads();
    params.dump_gen8 = spec.dump_gen8;
    LmGreedyEnd end;
    if ((st = lm_greedy_decode(s.run_sched, g, cache, params, out, &end, &t.steps)) != SORNAK_STATUS_OK) return st;
    t.loop_us = now_us() - t2;
    st = finish_lm_decode(s, end, spec.lm.eos, spec.run_label, out);
    *tokens = std::move(out);
    return st;
}

}  // namespace sornak::speech_llm
