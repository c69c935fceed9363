/*
 * Takes a batch of utterances from samples to results, decoding the valid ones together. Features
 * are computed in parallel and mark an entry valid or failed; decode_batch then needs the prompt
 * and audio rows of the valid entries, runs one prefill graph for their first tokens and loops
 * over one step graph for the rest. An entry keeps its index throughout, as batch sequence and as
 * result, so invalid ones still occupy an idle slot. Call begin_batch before results are appended,
 * since appending only adds to the session's list.
 */
#include "speech_llm/batch.h"

#include <algorithm>
#include <exception>
#include <new>

#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "decode/encdec_decode.h"
#include "decode/lm_prompt_inputs.h"

namespace sornak::speech_llm {
namespace {

// Resets the scheduler first, because it still holds the allocation of the graph that ran before.
// The site tells the prefill and step graphs apart in the report.
bool allocate(sornak_session & s, ggml_cgraph * graph, const BatchDecodeSetup & setup, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, setup.lm.arch, site, -1);
}

// The prefill of every valid prompt; first tokens into the entries' token lists.
sornak_status prefill(sornak_session & s, KvCache & cache, std::vector<BatchUtterance> & u,
                      const BatchDecodeSetup & setup) {
    // Only valid entries set the padded sizes, so a failed utterance cannot enlarge the graph.
    int32_t t_max = 0, n_audio_max = 0;
    for (const BatchUtterance & x : u) {
        if (!x.valid) continue;
        t_max = std::max(t_max, x.prompt.length());
        n_audio_max = std::max(n_audio_max, x.prompt.n_audio());
    }
    if (t_max == 0) return SORNAK_STATUS_OK;
    if (!s.reset_run_context(setup.prefill_context_bytes)) return SORNAK_STATUS_OUT_OF_MEMORY;
    // Counts invalid entries too, which keeps sequence i of the graph equal to utterance i.
    const int32_t n = static_cast<int32_t>(u.size());
    // The audio size is at least 1, so the graph has no empty audio input when the prompts hold no
    // placeholders.
    const DecoderBatchedPrefillGraph g = causal_lm::build_prefill_graph_batched(
        s.run_ctx, *setup.lm.decoder, cache, t_max, std::max(n_audio_max, 1), n, setup.lm.flash, setup.prefill_label);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, setup, setup.prefill_site)) return SORNAK_STATUS_OUT_OF_MEMORY;
    // These hold pointers into u, which must stay unchanged until the upload below. Invalid
    // entries keep a default-constructed sequence.
    std::vector<PrefillSequence> sequences(u.size());
    for (size_t i = 0; i < u.size(); ++i)
        if (u[i].valid) sequences[i] = {&u[i].prompt.ids(), u[i].audio.data(), &u[i].prompt.audio_positions()};
    upload_batched_prefill(g, batched_prefill_inputs(setup.lm.decoder->hidden, t_max, sequences));
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) return SORNAK_STATUS_BACKEND_ERROR;
    // The graph gives one id per sequence, including the idle ones, whose ids are read but dropped
    // below.
    std::vector<int32_t> first(u.size());
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t i = 0; i < u.size(); ++i)
        if (u[i].valid) u[i].tokens = {first[i]};
    return SORNAK_STATUS_OK;
}

// `compute` (status(samples, count, entry)) for every utterance with samples, in parallel; an
// exception or a failing status becomes the entry's own status, logged as "<label>: utterance
// <i>: <what> failed (...)".
template <class Compute>
int64_t features_in_parallel(const sornak_session & s, const float * const * pcm, const int * n_samples,
                             std::vector<BatchUtterance> & u, const char * label, const char * what,
                             const Compute & compute) {
    const int64_t t0 = now_us();
    // A job writes only to its own entry of u, so the entries need no lock.
    const auto job = [&](int i) {
        BatchUtterance & x = u[static_cast<size_t>(i)];
        // Without samples the entry is left as it came, keeping the status and valid flag the
        // caller set.
        if (!pcm[i] || n_samples[i] < 1) return true;
        sornak_status st = SORNAK_STATUS_OK;
        // Caught inside the job so that one utterance's exception costs only that entry and the
        // others still run.
        try {
            st = compute(pcm[i], n_samples[i], x);
        } catch (const std::bad_alloc &) {
            st = SORNAK_STATUS_OUT_OF_MEMORY;
        } catch (const std::exception &) {
            st = SORNAK_STATUS_BACKEND_ERROR;
        }
        if (st != SORNAK_STATUS_OK) {
            log_message(kLogError, "%s: utterance %d: %s failed (%s)", label, i, what, sornak_status_string(st));
            // Cleared explicitly, since the entry may have been marked valid before the failure.
            x.valid = false;
            x.status = st;
        }
        return true;
    };
    // The time returned is the wall time of the whole parallel run, not a sum over utterances.
    parallel_for(static_cast<int>(u.size()), s.run_threads(), job);
    return now_us() - t0;
}

}  // namespace

// Results left from an earlier batch would shift the new ones away from their utterance indices.
// The truncated flag is only ever raised while appending, so it has to be cleared here.
void begin_batch(sornak_session & s) {
    s.batch_results.clear();
    s.truncated = 0;
}

int64_t compute_batch_features(const sornak_session & s, const MelFrontend & frontend, const float * const * pcm,
                               const int * n_samples, std::vector<BatchUtterance> & u, const char * label) {
    return features_in_parallel(
        s, pcm, n_samples, u, label, "MelFrontend::compute", [&](const float * samples, int n, BatchUtterance & x) {
            int n_mels = 0, n_frames = 0;
            // The sizes go into locals and reach the entry only on success, whereas the features
            // are written into it directly.
            const int st = frontend.compute(samples, static_cast<size_t>(n), x.features, n_mels, n_frames, 1, 0);
            if (st != SORNAK_STATUS_OK) return static_cast<sornak_status>(st);
            x.n_mels = n_mels;
            x.n_frames = n_frames;
            // Set last, once features and sizes are all in place.
            x.valid = true;
            return SORNAK_STATUS_OK;
        });
}

int64_t compute_batch_features(const sornak_session & s, const FbankFrontend & frontend, const float * const * pcm,
                               const int * n_samples, std::vector<BatchUtterance> & u, const char * label) {
    return features_in_parallel(s, pcm, n_samples, u, label, "FbankFrontend::compute",
                                [&](const float * samples, int n, BatchUtterance & x) {
                                    const int rows = frontend.compute(samples, static_cast<size_t>(n), x.features, 1);
                                    if (rows < 1) return SORNAK_STATUS_OK;  // too short: stays out, status 1
                                    // The front end returns only the row count, so the feature
                                    // width comes from its configuration.
                                    x.n_mels = frontend.config().feature_dim;
                                    x.n_frames = rows;
                                    x.valid = true;
                                    return SORNAK_STATUS_OK;
                                });
}

// Gives one result per entry, in order, carrying nothing but the entry's status, so that results
// still line up with utterances when there is no decoded output to report.
void append_status_results(sornak_session & s, const std::vector<BatchUtterance> & u) {
    for (const BatchUtterance & x : u) {
        UtteranceResult r;
        r.status = x.status;
        s.batch_results.push_back(std::move(r));
    }
}

void append_batch_results(sornak_session & s, const std::vector<BatchUtterance> & u, const BatchEncodeTimes & encode,
                          const BatchDecodeTimes & decode, const BatchResultFill & fill) {
    // Batch times are split evenly over the valid utterances: with 3 valid of 4 and 900 µs of
    // encoding, each valid result gets 300 µs and the fourth none. Integer division drops the
    // remainder.
    const int64_t share =
        std::max<int64_t>(std::count_if(u.begin(), u.end(), [](const auto & x) { return x.valid; }), 1);
    for (size_t i = 0; i < u.size(); ++i) {
        const BatchUtterance & x = u[i];
        UtteranceResult r;
        if (x.valid) {
            // Called before the status and times are set, so whatever the callback writes to those
            // fields is overwritten.
            fill(i, x, r);
            r.status = decode_outcome_status(x.outcome);
            // One utterance whose outcome is not OK raises the flag for the whole session; entries
            // that failed earlier do not.
            if (r.status != SORNAK_STATUS_OK) s.truncated = 1;
            r.frontend_us = encode.mel_us / share;
            r.encode_us = encode.encoder_us / share;
            // Only the loop's time is shared out here; the prefill time stays in
            // decode.prefill_us.
            r.decode_us = decode.loop.elapsed_us / share;
        } else {
            r.status = x.status;
        }
        s.batch_results.push_back(std::move(r));
    }
}

// A failing return concerns the batch as a whole: it is not written into the entries, whose own
// status stays as it was.
sornak_status decode_batch(sornak_session & s, KvCache & cache, std::vector<BatchUtterance> & u,
                           const DecodePlan & plan, const BatchDecodeSetup & setup, BatchDecodeTimes * times) {
    BatchDecodeTimes local;
    BatchDecodeTimes & t = times ? *times : local;
    // Cleared before the first return, so a caller never reads times of an earlier batch.
    t = BatchDecodeTimes{};
    if (std::none_of(u.begin(), u.end(), [](const BatchUtterance & x) { return x.valid; })) return SORNAK_STATUS_OK;
    const int64_t t0 = now_us();
    const int32_t n = static_cast<int32_t>(u.size());
    const LmHparams & hp = setup.lm.decoder->hp;
    const int32_t n_layers = static_cast<int32_t>(setup.lm.decoder->blocks.size());
    // Rows are reserved for all n sequences, idle ones included, and the prefill and step graphs
    // share this cache: the steps read the keys and values the prefill wrote.
    if (!causal_lm::kv_reuse_or_init_batched(&cache, setup.lm.backend, plan.cache_rows, hp.n_kv_head, hp.head_dim,
                                             n_layers, n, setup.lm.kv_type)) {
        log_message(kLogError,
                    "%s: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
                    "sornak_session_params.n_ctx or the batch size.",
                    setup.batch_label, plan.cache_rows, n);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    sornak_status st = prefill(s, cache, u, setup);
    if (st != SORNAK_STATUS_OK) return st;
    // Includes the cache setup as well as the prefill, as the clock started before both.
    t.prefill_us = now_us() - t0;

    // The loop's state has one element per utterance; an invalid one is inactive and carries zeros
    // just to hold its place.
    BatchDecodeState state;
    std::vector<std::vector<int32_t>> outputs(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        const BatchUtterance & x = u[i];
        state.active.push_back(x.valid ? 1 : 0);
        state.last_token.push_back(x.valid ? x.tokens.front() : 0);
        // Positions count from 0, so after a prompt of 40 ids, at 0 to 39, the first generated
        // token is fed at 40.
        state.position.push_back(x.valid ? x.prompt.length() : 0);
        // The prefill's token already belongs to the output, so the loop appends after it.
        if (x.valid) outputs[i] = x.tokens;
    }
    // This discards the prefill graph, whose first tokens have by now been copied into the
    // entries.
    if (!s.reset_run_context(setup.step_context_bytes)) return SORNAK_STATUS_OUT_OF_MEMORY;
    // One graph serves the whole loop; token, position, cache row and mask are its inputs, so a
    // step changes only their contents.
    const DecoderBatchedStepGraph g = causal_lm::build_step_graph_batched(
        s.run_ctx, *setup.lm.decoder, cache, plan.cache_rows, n, setup.lm.flash, setup.step_label);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, setup, setup.step_site)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const LmStepIO io{g.ids, g.positions, g.kv_idx, g.mask, g.argmax, g.graph};
    std::vector<BatchOutcome> outcomes;
    st = causal_lm::decode_batched(s, s.run_sched, io, static_cast<uint32_t>(n), plan.cache_rows, setup.lm.eos,
                                   plan.budget, state, outputs, &t.loop, &outcomes);
    if (st != SORNAK_STATUS_OK) return st;
    // Reached only when the loop succeeds; after a failure the entries still hold just their first
    // token.
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].valid) continue;
        u[i].tokens = std::move(outputs[i]);
        // An utterance the loop reported no outcome for counts as finished.
        u[i].outcome = i < outcomes.size() ? outcomes[i] : kDecodeFinished;
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::speech_llm
