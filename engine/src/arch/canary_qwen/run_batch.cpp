// The batched run: features in parallel, the encoder one utterance at a time, every prompt
// prefilled in one batched graph, then the core's batched greedy decoder over all of them.
#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/run.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/generation_budget.h"
#include "decode/lm_decode.h"
#include "decode/lm_prompt_inputs.h"
#include "decode/whole_text_result.h"

namespace sornak::canary_qwen {
namespace {

// Transcribes a batch with one shared decoder. Each input gets an Utterance slot, and its index is
// also its row in the prefill, the cache, the decode state and the results, so a failed input
// keeps its place instead of shifting the others. The slots are filled by the front end, then by
// the encoder, which also builds the prompts. Prefill writes the prompts into the session's
// batched cache and yields one token per row, from which the step graph continues. Each graph is
// built in the session's single run context, so results must be read out before the next reset.
constexpr size_t kLargeContextMib = 32, kStepContextMib = 16;
constexpr int kSiteEncoder = 1325, kSitePrefill = 1516, kSiteStep = 1600;

// Starts out as not ok with INVALID_ARGUMENT, so an input that no stage touches already reports
// the right error. Later stages overwrite status, and ok turns true only once the prompt is known
// to fit the context.
struct Utterance {
    bool ok = false;
    sornak_status status = SORNAK_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int n_frames = 0;
    std::vector<float> encoded;  // [H, T]
    int t = 0;
    std::vector<int32_t> prompt;
};

bool allocate(CanaryQwenSession & s, ggml_cgraph * graph, int site) {
    // The scheduler still holds the allocation of the graph before, so it must be reset before
    // another graph is placed on it.
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "canary_qwen", site, 0);
}

// The batched cache for n utterances of max_n_kv positions: kept when it has that shape (cleared),
// else made anew.
sornak_status prepare_batched_cache(CanaryQwenSession & s, const CanaryQwenModel & m, int n, int32_t max_n_kv) {
    const CanaryQwenHParams & hp = m.hparams;
    // The last argument selects the cache type: 0 when the session asks for F32, 1 for every other
    // setting.
    if (causal_lm::kv_reuse_or_init_batched(&s.kv_batched, m.backends.primary, max_n_kv, hp.n_kv_heads, hp.head_dim,
                                            hp.dec_n_layers, n, s.kv_type == SORNAK_KV_F32 ? 0 : 1))
        return SORNAK_STATUS_OK;
    log_message(kLogError,
                "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                "memory. Lower sornak_session_params.n_ctx or the batch size.",
                max_n_kv, n);
    return SORNAK_STATUS_OUT_OF_MEMORY;
}

// Prefills every ok utterance's prompt; the first generated token of each goes to first[i].
sornak_status prefill(CanaryQwenSession & s, const CanaryQwenModel & m, const std::vector<Utterance> & u, int p_max,
                      int t_max, std::vector<int32_t> * first) {
    const int n = static_cast<int>(u.size());
    const int64_t H = m.hparams.hidden_size;
    if (!reset_compute_context(s, kLargeContextMib)) return SORNAK_STATUS_OUT_OF_MEMORY;
    // The audio length is raised to at least 1 so that the graph never gets a tensor with an empty
    // dimension, even if every prompt has no audio frames.
    const BatchedPrefillGraph g = build_prefill_graph_batched(s.run_ctx, m.weights, m.hparams, s.kv_batched, p_max,
                                                              std::max(t_max, 1), n, s.flash_decoder);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSitePrefill)) return SORNAK_STATUS_OUT_OF_MEMORY;

    std::vector<std::vector<int64_t>> audio_positions(u.size());
    std::vector<PrefillSequence> sequences(u.size());
    const int64_t prefix = static_cast<int64_t>(m.prefix_ids.size());
    for (size_t j = 0; j < u.size(); ++j) {
        const Utterance & x = u[j];
        // A skipped utterance leaves an empty entry at its index, which keeps row j of the batch
        // equal to utterance j.
        if (!x.ok) continue;
        // The audio placeholders follow the prefix directly, so with 4 prefix ids and 3 frames the
        // encoded frames replace the embeddings at positions 4, 5 and 6.
        for (int k = 0; k < x.t; ++k) audio_positions[j].push_back(prefix + k);
        // The entry holds pointers into u and audio_positions, so both must stay unchanged until
        // the upload below has used them.
        sequences[j] = {&x.prompt, x.encoded.data(), &audio_positions[j]};
    }
    upload_batched_prefill(g, batched_prefill_inputs(H, p_max, sequences));
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) return SORNAK_STATUS_BACKEND_ERROR;
    first->assign(static_cast<size_t>(n), 0);
    // Reads one token id for each of the n rows, including rows of failed utterances; the caller
    // ignores those.
    ggml_backend_tensor_get(g.argmax, first->data(), 0, first->size() * sizeof(int32_t));
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<CanaryQwenSession *>(base);
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const CanaryQwenModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    CanaryQwenSession & s = *session;
    const CanaryQwenModel & m = *model;
    const CanaryQwenHParams & hp = m.hparams;
    // The batched graphs need flash attention and name no tensors to dump.
    dump_init();
    // A batch of one gains nothing from the shared graphs, so it also takes the serial path, which
    // receives the untouched arguments and does all the work itself.
    if (!s.flash_decoder || n_utterances < 2 || dump_enabled())
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);
    const int32_t n_ctx = run_context(m, s);
    const size_t n = static_cast<size_t>(n_utterances);

    // Features, one front-end thread per utterance.
    std::vector<Utterance> u(n);
    int64_t t0 = now_us();
    // Jobs run concurrently but each writes only the slot of its own index, so u needs no lock; it
    // must not be resized while they run.
    const auto features_job = [&](int i) {
        Utterance & x = u[static_cast<size_t>(i)];
        // A null or empty input counts as handled: returning true lets the other jobs go on, and
        // the slot keeps its initial INVALID_ARGUMENT and zero frames.
        if (!pcm[i] || n_samples[i] < 1) return true;
        int n_mels = 0;
        const int st = m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), x.mel, n_mels, x.n_frames, 1, 0);
        if (st != SORNAK_STATUS_OK) {
            log_message(kLogError, "canary_qwen run_batch: utterance %d: MelFrontend::compute failed (%s)", i,
                        sornak_status_string(st));
            x.status = static_cast<sornak_status>(st);
            // Zero frames is what makes the encoder loop skip this slot and leave the front end's
            // status in place.
            x.n_frames = 0;
        }
        return true;
    };
    parallel_for(n_utterances, s.run_threads(), features_job);
    const int64_t frontend_us = now_us() - t0;

    // The encoder, one utterance at a time.
    int64_t encode_us = 0;
    for (int i = 0; i < n_utterances; ++i) {
        // Checked before each encoder pass, so an abort waits for at most the pass in progress; no
        // result has been stored by then.
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        Utterance & x = u[static_cast<size_t>(i)];
        if (x.n_frames < 1) continue;
        const std::string who = "canary_qwen run_batch: utterance " + std::to_string(i);
        int64_t us = 0;
        x.status = encode(s, m, x.mel, x.n_frames, kSiteEncoder, who.c_str(), &x.encoded, &x.t, &us);
        if (x.status != SORNAK_STATUS_OK) continue;
        encode_us += us;
        x.prompt = chat_prompt(m, x.t);
        const int length = static_cast<int>(x.prompt.size());
        // The length already includes one placeholder per audio frame. Every accepted prompt
        // therefore leaves at least kMinGenerationBudget positions free, which the budget computed
        // from p_max below relies on.
        if (length + kMinGenerationBudget > n_ctx) {
            log_message(kLogError,
                        "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no "
                        "room for output within the %d-token context (need %d). Shorten the audio (see "
                        "sornak_capabilities.max_audio_ms) or split it.",
                        i, x.t, length - x.t, n_ctx, length + kMinGenerationBudget);
            x.status = SORNAK_STATUS_INPUT_TOO_LONG;
            continue;
        }
        x.ok = true;
    }

    // Padding sizes come from accepted utterances only, so a rejected long input does not enlarge
    // the graphs or the cache.
    int p_max = 0, t_max = 0, n_ok = 0;
    for (const Utterance & x : u) {
        if (!x.ok) continue;
        p_max = std::max(p_max, static_cast<int>(x.prompt.size()));
        t_max = std::max(t_max, x.t);
        ++n_ok;
    }
    // No utterance was accepted, so there is nothing to decode. The call itself still succeeds,
    // and the reason for each input is in its own result.
    if (p_max == 0) {
        for (const Utterance & x : u) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return SORNAK_STATUS_OK;
    }
    // One budget serves the whole batch: it is derived from the longest audio and capped by the
    // room left after the longest prompt. With a context of 1000 and a longest prompt of 300, the
    // cap is 700 tokens.
    const int32_t budget =
        generation_budget(m.budget.ms_per_encoder_frame, std::max(t_max, 1), kMinGenerationBudget, n_ctx - p_max);
    // The sum is formed in 64 bits so that it cannot overflow before decode_window relates it to
    // n_ctx.
    const int32_t max_n_kv = decode_window(int64_t{p_max} + budget, n_ctx);
    sornak_status st = prepare_batched_cache(s, m, n_utterances, max_n_kv);
    if (st != SORNAK_STATUS_OK) return st;

    std::vector<int32_t> first;
    if ((st = prefill(s, m, u, p_max, t_max, &first)) != SORNAK_STATUS_OK) return st;
    BatchDecodeState state;
    std::vector<std::vector<int32_t>> outputs(n);
    for (size_t j = 0; j < n; ++j) {
        // Failed utterances enter as inactive rows with token and position 0, which keeps the row
        // count at n for the graphs.
        state.active.push_back(u[j].ok ? 1 : 0);
        state.last_token.push_back(u[j].ok ? first[j] : 0);
        // Positions count from 0, so a 50-token prompt fills 0 to 49 and the first generated token
        // is fed at position 50.
        state.position.push_back(u[j].ok ? static_cast<int32_t>(u[j].prompt.size()) : 0);
        // Prefill has already produced this token, so it is seeded here as the start of the text.
        if (u[j].ok) outputs[j] = {first[j]};
    }

    // Frees the prefill graph, whose tokens were copied to first; the step graph reads the prompts
    // from kv_batched.
    if (!reset_compute_context(s, kStepContextMib)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const BatchedStepGraph g =
        build_step_graph_batched(s.run_ctx, m.weights, hp, s.kv_batched, max_n_kv, n_utterances, s.flash_decoder);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteStep)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const LmStepIO io{g.ids, g.positions, g.kv_idx, g.mask, g.argmax, g.graph};
    DecodeStats stats;
    std::vector<BatchOutcome> outcomes;
    st = causal_lm::decode_batched(s, s.run_sched, io, static_cast<uint32_t>(n), max_n_kv, hp.eos_id, budget, state,
                                   outputs, &stats, &outcomes);
    if (st != SORNAK_STATUS_OK) return st;

    for (size_t j = 0; j < n; ++j) {
        UtteranceResult r;
        const Utterance & x = u[j];
        if (!x.ok) {
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        std::vector<int32_t> & tokens = outputs[j];
        // A row that stopped on the end token carries it last; it is dropped so it does not reach
        // the text. A row cut off by the budget has none, and a row that ended at once yields an
        // empty text.
        if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
        const std::string text = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        store_whole_text(r, text, text, audio_duration_ms(n_samples[j], hp.sample_rate));
        r.status = j < outcomes.size() ? decode_outcome_status(outcomes[j]) : SORNAK_STATUS_OK;
        // The flag belongs to the session, so one utterance that ends with a non-OK outcome sets
        // it for the whole batch.
        if (r.status != SORNAK_STATUS_OK) s.truncated = 1;
        // Stage times are measured for the batch and split evenly: 900 us over 3 accepted
        // utterances gives 300 each. n_ok is at least 1 here because p_max is above 0.
        r.frontend_us = frontend_us / n_ok;
        r.encode_us = encode_us / n_ok;
        r.decode_us = stats.elapsed_us / n_ok;
        s.batch_results.push_back(std::move(r));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::canary_qwen
