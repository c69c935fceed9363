/*
 * Runs one prompt through a decoder and then generates tokens greedily. decode_prompt prepares the
 * cache, prefills it either whole or in chunks, takes the first token from the last logits, builds
 * one step graph and hands it to the greedy loop. The stages reuse the session's run context and
 * scheduler from graph to graph, so results must be copied out before the next stage starts. They
 * also share the cache, whose n_past and n_used advance after a successful prefill compute and
 * record how many positions are filled.
 */
#include "speech_llm/prompt_decode.h"

#include <algorithm>
#include <string>

#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/lm_prompt_inputs.h"
#include "graph/causal_lm.h"

namespace sornak::speech_llm {
namespace {

bool allocate(sornak_session & s, ggml_cgraph * graph, const PromptDecodeSetup & setup, int site) {
    // The scheduler may still hold the previous graph's allocation, so it is reset before a new
    // graph is placed.
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, setup.lm.arch, site, -1);
}

sornak_status prepare_cache(KvCache & cache, int32_t rows, const PromptDecodeSetup & setup) {
    const LmHparams & hp = setup.lm.decoder->hp;
    const int32_t n_layers = static_cast<int32_t>(setup.lm.decoder->blocks.size());
    if (causal_lm::kv_reuse_or_init(&cache, setup.lm.backend, rows, hp.n_kv_head, hp.head_dim, n_layers,
                                    setup.lm.kv_type))
        return SORNAK_STATUS_OK;
    log_message(kLogError,
                "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. "
                "Lower sornak_session_params.n_ctx or shorten the audio.",
                setup.run_label, rows, hp.n_kv_head, hp.head_dim, n_layers);
    return SORNAK_STATUS_OUT_OF_MEMORY;
}

template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    // The tensor's size decides how many bytes are read, so the vector must hold at least that
    // many.
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

// Rows first … first + count − 1 of the prompt's audio into whichever audio inputs the graph has.
template <class Graph>
void upload_audio(const Graph & g, const AudioPrompt & prompt, const float * audio, int64_t hidden, int64_t first,
                  int64_t count) {
    const std::vector<int64_t> & at = prompt.audio_positions();
    if (g.audio) {
        // Audio rows are packed without gaps for text, so the rows before `first` must be counted:
        // with audio at 5 to 14 and first 8, k is 3 and reading starts 3 × hidden floats in. The
        // search relies on ascending positions.
        const auto begin = std::lower_bound(at.begin(), at.end(), first);
        const size_t k = static_cast<size_t>(begin - at.begin());
        ggml_backend_tensor_set(g.audio, audio + k * static_cast<size_t>(hidden), 0, ggml_nbytes(g.audio));
    }
    if (g.audio_dense && g.keep_mask) {
        const PromptAudioRows rows = prompt_audio_rows(hidden, at, audio, first, count);
        upload(g.audio_dense, rows.dense);
        upload(g.keep_mask, rows.keep);
    }
}

// Copies to host memory, because the next scheduler reset gives up the graph's allocation.
std::vector<float> read_logits(ggml_tensor * t) {
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, logits.data(), 0, logits.size() * sizeof(float));
    return logits;
}

// The whole prompt through one prefill graph.
sornak_status prefill_whole(sornak_session & s, KvCache & cache, const AudioPrompt & prompt, const float * audio,
                            const PromptGraphBuilder & build, const PromptDecodeSetup & setup,
                            std::vector<float> * logits, PromptDecodeTimes & t) {
    const int64_t t0 = now_us();
    const int32_t n = prompt.length();
    // Zero bytes leaves the run context as the caller set it, and the builder then works in that
    // context.
    if (setup.prefill_context_bytes > 0 && !s.reset_run_context(setup.prefill_context_bytes)) {
        log_message(kLogError, "%s: ggml_init for compute_ctx failed", setup.run_label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const PromptGraph g = build(s.run_ctx, cache, !dump_enabled());
    if (!g.graph || !g.logits) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, setup, setup.prefill_site)) {
        log_message(kLogError,
                    "%s: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                    "sornak_session_params.n_ctx or shorten the audio.",
                    setup.run_label, n);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    upload(g.ids, prompt.ids());
    upload_audio(g, prompt, audio, setup.lm.decoder->hidden, 0, n);
    upload(g.positions, prompt_positions(n));
    upload(g.mask, prompt_causal_mask(n));
    const int64_t t1 = now_us();
    // Added to, since decode_prompt has already stored the cache preparation time here.
    t.prefill_setup_us += t1 - t0;
    const ggml_status st = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (st != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: prefill graph compute failed (%d)", setup.run_label, static_cast<int>(st));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    t.prefill_compute_us = now_us() - t1;
    // Marked as filled once the compute has succeeded; a failed compute returns before the
    // counters are changed here.
    cache.n_past = cache.n_used = n;
    if (dump_enabled() && g.dump) g.dump();
    const int64_t t2 = now_us();
    *logits = read_logits(g.logits);
    t.logits_us = now_us() - t2;
    return SORNAK_STATUS_OK;
}

}  // namespace

// Describes one slice in prompt coordinates. For 10 tokens in slices of 4, index 2 gives n_past 8,
// length 2 and n_kv 10; the last slice is the short one.
PromptChunk prompt_chunk(const AudioPrompt & prompt, int32_t index, int32_t count, int32_t size) {
    PromptChunk c;
    c.index = index;
    c.count = count;
    c.n_past = index * size;
    c.length = std::min(size, prompt.length() - c.n_past);
    c.n_kv = c.n_past + c.length;
    // Stays at length, one past the slice, when the slice has no audio.
    c.audio_first = c.length;
    for (const int64_t at : prompt.audio_positions()) {
        if (at < c.n_past || at >= c.n_kv) continue;
        // The post-increment makes this true for the first audio position alone, while still
        // counting the rest.
        if (c.n_audio++ == 0) c.audio_first = static_cast<int32_t>(at - c.n_past);
    }
    return c;
}

sornak_status prefill_chunked(sornak_session & s, KvCache & cache, const AudioPrompt & prompt, const float * audio,
                              int32_t chunk, const PromptChunkBuilder & build, const PromptDecodeSetup & setup,
                              std::vector<float> * logits) {
    const int32_t n = prompt.length(), size = std::max(chunk, 1);
    // Rounded up: 10 tokens in chunks of 4 need 3.
    const int32_t count = (n + size - 1) / size;
    log_message(kLogDebug, "%s: %d tokens in %d chunks of %d", setup.prefill_label, n, count, size);
    const std::vector<int32_t> & ids = prompt.ids();
    for (int32_t j = 0; j < count; ++j) {
        const PromptChunk c = prompt_chunk(prompt, j, count, size);
        // Each chunk gets a fresh context for its own graph, whose n_kv differs from the last;
        // what carries over is the cache.
        if (!s.reset_run_context(setup.chunk_context_bytes)) {
            log_message(kLogError, "%s: ggml_init failed — out of memory.", setup.prefill_label);
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        const PromptChunkGraph g = build(s.run_ctx, cache, c);
        // Logits are needed from the final chunk alone, as the first output token follows the
        // whole prompt.
        if (!g.graph || (c.last() && !g.logits)) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s, g.graph, setup, setup.prefill_site)) {
            log_message(kLogError, "%s: chunk %d/%d graph alloc failed — out of memory.", setup.prefill_label, j + 1,
                        count);
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        if (g.ids) ggml_backend_tensor_set(g.ids, ids.data() + c.n_past, 0, ggml_nbytes(g.ids));
        upload_audio(g, prompt, audio, setup.lm.decoder->hidden, c.n_past, c.length);
        std::vector<int32_t> positions(static_cast<size_t>(c.length));
        std::vector<int64_t> rows(positions.size());
        // Positions are absolute: a chunk starting at 8 gets 8, 9 and so on, both as token
        // positions and as cache rows.
        for (int32_t r = 0; r < c.length; ++r)
            rows[static_cast<size_t>(r)] = positions[static_cast<size_t>(r)] = c.n_past + r;
        upload(g.positions, positions);
        upload(g.kv_idx, rows);
        // Holds n_kv entries for each token of the chunk, so that it can attend to earlier chunks
        // in the cache: 10 × 2 when n_past is 8 and length is 2.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(c.n_kv) * static_cast<size_t>(c.length));
        causal_lm::prefill_mask(mask.data(), c.n_kv, c.length, c.n_past);
        upload(g.mask, mask);
        const ggml_status computed = compute_graph(s.run_sched, g.graph, s.run_threads());
        if (computed != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "%s: chunk %d/%d compute failed (%d)", setup.prefill_label, j + 1, count,
                        static_cast<int>(computed));
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        // Counts the rows of this chunk and its predecessors, before the builder sees the cache
        // again.
        cache.n_past = cache.n_used = c.n_kv;
        if (!c.last()) continue;
        if (dump_enabled() && g.dump) g.dump();
        *logits = read_logits(g.logits);
    }
    return SORNAK_STATUS_OK;
}

sornak_status decode_prompt(sornak_session & s, KvCache & cache, const AudioPrompt & prompt, const float * audio,
                            const DecodePlan & plan, const PromptGraphBuilder & build, const PromptDecodeSetup & setup,
                            std::vector<int32_t> * tokens, PromptDecodeTimes * times) {
    PromptDecodeTimes local;
    PromptDecodeTimes & t = times ? *times : local;
    t = PromptDecodeTimes{};
    const int64_t t0 = now_us();
    sornak_status st = prepare_cache(cache, plan.cache_rows, setup);
    t.prefill_setup_us = now_us() - t0;
    if (st != SORNAK_STATUS_OK) return st;
    std::vector<float> logits;
    // A prompt that fits in one chunk goes whole, even when a chunk builder is supplied.
    if (setup.chunk_build && setup.prefill_chunk >= 1 && prompt.length() > setup.prefill_chunk) {
        const int64_t t1 = now_us();
        st = prefill_chunked(s, cache, prompt, audio, setup.prefill_chunk, setup.chunk_build, setup, &logits);
        t.prefill_compute_us = now_us() - t1;
    } else {
        st = prefill_whole(s, cache, prompt, audio, build, setup, &logits, t);
    }
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t t2 = now_us();
    // The first of equal maxima wins.
    std::vector<int32_t> out = {static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};
    t.logits_us += now_us() - t2;

    const int64_t t3 = now_us();
    const std::string step = setup.step_label;
    // The prompt graph is finished with here: its logits are already in host memory and its keys
    // and values in the cache.
    if (!s.reset_run_context(setup.step_context_bytes)) {
        log_message(kLogError, "%s: compute context allocation failed — out of memory.", setup.step_label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // The step graph must not look past the rows the cache actually has.
    const int32_t window = std::min(plan.cache_rows, cache.n_ctx);
    const DecoderStepGraph g =
        causal_lm::build_step_graph(s.run_ctx, *setup.lm.decoder, cache, window, setup.lm.flash, setup.step_label);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, setup, setup.step_site)) {
        log_message(kLogError,
                    "%s: decode graph allocation failed — out of memory. Lower sornak_session_params.n_ctx or shorten "
                    "the audio.",
                    setup.step_label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const int64_t t4 = now_us();
    t.step_setup_us = t4 - t3;
    LmGreedyParams params;
    params.n_prompt = prompt.length();
    params.budget = plan.budget;
    params.eos = setup.lm.eos;
    params.label = setup.run_label;
    // Needs a named string, since params keeps a bare pointer that must stay valid through the
    // loop.
    const std::string compute_what = step + ": graph";
    params.compute_what = compute_what.c_str();
    params.threads = s.run_threads();
    params.dump_gen8 = setup.dump_gen8;
    params.abort_source = setup.abort_between_steps ? &s : nullptr;
    LmGreedyEnd end;
    // A failed loop returns before `*tokens` is written, so the caller's vector stays as it was.
    if ((st = lm_greedy_decode(s.run_sched, g, cache, params, out, &end, &t.steps)) != SORNAK_STATUS_OK) return st;
    t.loop_us = now_us() - t4;
    // The tokens are handed over below whatever status this gives, so a decode that ends with a
    // non-OK status here still yields its output.
    st = finish_lm_decode(s, end, setup.lm.eos, setup.run_label, out);
    *tokens = std::move(out);
    return st;
}

}  // namespace sornak::speech_llm
