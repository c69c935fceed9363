/*
 * Decodes a batch greedily in lockstep: each step writes one cache row per utterance at a shared
 * position and reads back one arg-max per utterance. For each position the order is abort check,
 * window growth, token choice, compute and then bookkeeping, first over the prompt and then over
 * the generated tokens. The host mask records which cache rows are visible and is uploaded whole
 * at each step, while the done flags decide whose results are kept. Outcome codes are settled
 * after the loop.
 */
#include "decode/encdec_decode.h"

#include <algorithm>
#include <cmath>

#include "backend/graph_compute.h"
#include "core/log.h"
#include "decode/repetition_guard.h"

namespace sornak {

namespace {

constexpr const char * kLabel = "batched decode";

// The host side of the step inputs, sized by the batch.
struct StepInputs {
    std::vector<int32_t> tokens, positions, next;
    std::vector<int64_t> write_index;
    std::vector<ggml_fp16_t> mask;  // B rows of n_kv
    int n_kv = 0;
};

}  // namespace

sornak_status encdec_decode_batched(SessionCore & session, ggml_backend_sched_t sched, const EncDecStepJob & job,
                                    const std::vector<int32_t> & prompt, int n_prompt, int w0, int budget, int cap,
                                    int32_t eot, int n_batch, const std::vector<uint8_t> & active,
                                    std::vector<std::vector<int32_t>> & outputs, int * steps,
                                    std::vector<uint8_t> * outcomes) {
    const auto b_count = static_cast<size_t>(n_batch);
    // Every position the decode writes must have a mask column: the prompt has to fit the cache.
    if (n_batch < 1 || n_prompt < 1 || static_cast<size_t>(n_prompt) > prompt.size() || n_prompt > cap || w0 < 1 ||
        active.size() < b_count || outputs.size() < b_count)
        return SORNAK_STATUS_INVALID_ARGUMENT;

    EncDecStepIO io;
    sornak_status st = job(w0, io);
    if (st != SORNAK_STATUS_OK) return st;
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    StepInputs in;
    in.n_kv = w0;
    in.mask.assign(b_count * static_cast<size_t>(w0), closed);
    in.tokens.resize(b_count);
    in.positions.resize(b_count);
    in.next.resize(b_count);
    in.write_index.resize(b_count);
    std::vector<int32_t> last(b_count, eot);
    std::vector<uint8_t> done(b_count), repeating(b_count);
    // Inactive utterances start as done, so they take the same path as finished ones: computed
    // with the batch, but their results are never read.
    for (size_t b = 0; b < b_count; ++b) done[b] = active[b] ? 0 : 1;
    int n_steps = 0;

    // Makes sure that mask column p exists before it is written. From 64 rows with p = 64 and cap
    // = 100, doubling gives 128, which is cut to 100; the mask is then laid out again with rows of
    // 100 and the graph is rebuilt for that window.
    const auto grow = [&](int p) -> sornak_status {
        if (p < in.n_kv) return SORNAK_STATUS_OK;
        int window = in.n_kv;
        while (window <= p) window *= 2;
        window = std::min(window, cap);
        if (window == in.n_kv) return SORNAK_STATUS_OK;
        // The row length changes, so old mask offsets no longer hold and the mask is refilled from
        // scratch. Positions 0 to p − 1 are reopened but not fed again, so their cache contents
        // must survive the rebuild.
        in.mask.assign(b_count * static_cast<size_t>(window), closed);
        for (size_t b = 0; b < b_count; ++b)
            std::fill_n(in.mask.begin() + static_cast<std::ptrdiff_t>(b * static_cast<size_t>(window)), p, open);
        in.n_kv = window;
        const sornak_status s = job(window, io);
        if (s == SORNAK_STATUS_OUT_OF_MEMORY)
            log_message(kLogError,
                        "batched decode: step graph allocation failed — out of memory. Lower "
                        "sornak_session_params.n_ctx or the batch size.");
        return s;
    };
    // Feeds in.tokens at position p for the whole batch and leaves the arg-maxes in in.next. It
    // needs grow(p) first, or the mask index would leave row b. The tensors are taken from io on
    // each call because growth can replace them.
    const auto step = [&](int p) -> sornak_status {
        for (size_t b = 0; b < b_count; ++b) {
            in.positions[b] = p;
            in.write_index[b] = p;
            // Opened before the compute so that the token can attend to the row it writes itself.
            // With n_kv = 64, b = 1 and p = 3 this is element 67.
            in.mask[b * static_cast<size_t>(in.n_kv) + static_cast<size_t>(p)] = open;
        }
        ggml_backend_tensor_set(io.tokens, in.tokens.data(), 0, b_count * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, in.positions.data(), 0, b_count * sizeof(int32_t));
        ggml_backend_tensor_set(io.write_index, in.write_index.data(), 0, b_count * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, in.mask.data(), 0, in.mask.size() * sizeof(ggml_fp16_t));
        const ggml_status cs = compute_graph(sched, io.graph, session.run_threads());
        if (cs != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "batched decode: step compute failed (%d)", static_cast<int>(cs));
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(io.next_token, in.next.data(), 0, b_count * sizeof(int32_t));
        ++n_steps;
        return SORNAK_STATUS_OK;
    };

    // The prompt goes through the same one-position graph, one token per step. The predictions of
    // all but its last step are overwritten unread.
    for (int s = 0; s < n_prompt; ++s) {
        if (session.abort_requested()) return SORNAK_STATUS_ABORTED;
        if ((st = grow(s)) != SORNAK_STATUS_OK) return st;
        std::fill(in.tokens.begin(), in.tokens.end(), prompt[static_cast<size_t>(s)]);
        if ((st = step(s)) != SORNAK_STATUS_OK) return st;
    }
    // The last prompt step has already predicted the first token, so that token needs no step of
    // its own.
    for (size_t b = 0; b < b_count; ++b) {
        if (done[b]) continue;
        last[b] = in.next[b];
        if (last[b] == eot)
            done[b] = 1;
        else
            outputs[b].push_back(last[b]);
    }
    // One token exists by now, which leaves budget − 1 steps: with n_prompt = 4 and budget = 3, p
    // takes the values 4 and 5.
    for (int p = n_prompt; budget > 1 && p <= n_prompt + budget - 2; ++p) {
        if (session.abort_requested()) return SORNAK_STATUS_ABORTED;
        // Leaving because of cap keeps done at 0 for the unfinished rows, and that is what marks
        // them as truncated below.
        if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; }) || p >= cap) break;
        if ((st = grow(p)) != SORNAK_STATUS_OK) return st;
        // Finished rows keep running on a harmless input.
        for (size_t b = 0; b < b_count; ++b) in.tokens[b] = done[b] ? eot : last[b];
        if ((st = step(p)) != SORNAK_STATUS_OK) return st;
        for (size_t b = 0; b < b_count; ++b) {
            if (done[b]) continue;
            last[b] = in.next[b];
            if (last[b] == eot) {
                done[b] = 1;
                continue;
            }
            outputs[b].push_back(last[b]);
            // A row stopped by the guard is marked done as well, so it is fed eot from the next
            // step on; the separate flag keeps the reason for the outcome code.
            if (stop_on_repetition(outputs[b], kLabel, kLogWarning)) done[b] = repeating[b] = 1;
        }
    }
    if (steps) *steps = n_steps;
    std::vector<uint8_t> codes(b_count, kDecodeFinished);
    for (size_t b = 0; b < b_count; ++b) {
        if (!active[b]) continue;
        if (repeating[b]) {
            codes[b] = kDecodeRepeating;
        } else if (!done[b]) {
            // Neither eot nor the guard ended this row, so the budget or cap did. Only such
            // outputs are passed to the trim.
            codes[b] = kDecodeTruncated;
            trim_repetition_at_budget(outputs[b], kLabel, kLogWarning);
        }
    }
    if (outcomes) *outcomes = codes;
    return SORNAK_STATUS_OK;
}

// Inactive utterances carry the finished code too, so a status of 0 alone does not show that an
// utterance was decoded.
sornak_status decode_outcome_status(uint8_t outcome) {
    switch (outcome) {
        case kDecodeTruncated:
            return SORNAK_STATUS_OUTPUT_TRUNCATED;
        case kDecodeRepeating:
            return SORNAK_STATUS_OUTPUT_REPETITION;
        default:
            return SORNAK_STATUS_OK;
    }
}

}  // namespace sornak
