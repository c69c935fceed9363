/*
 * Continues a batch of decodes in lockstep over one fixed window of n_kv cache rows, whose earlier
 * rows must already be filled. Each utterance has its own last token and position; a step feeds
 * that token at that position, reads the arg-max and advances both. The graph stays the same
 * throughout, so only its inputs are refreshed. A row stops on eos, repetition, the token bound or
 * the end of the window, and the loop ends when no row is running.
 */
#include "decode/lm_decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "backend/graph_compute.h"
#include "core/log.h"
#include "decode/repetition_guard.h"

namespace sornak::causal_lm {

namespace {
constexpr const char * kLabel = "batched decode";
}

sornak_status decode_batched(SessionCore & session, ggml_backend_sched_t sched, const LmStepIO & io, uint32_t n_batch,
                             int32_t n_kv, int32_t eos, int32_t max_tokens, const BatchDecodeState & state,
                             std::vector<std::vector<int32_t>> & outputs, DecodeStats * stats,
                             std::vector<BatchOutcome> * outcomes) {
    const size_t b_count = n_batch;
    if (n_kv < 1 || state.active.size() < b_count || state.last_token.size() < b_count ||
        state.position.size() < b_count || outputs.size() < b_count)
        return SORNAK_STATUS_INVALID_ARGUMENT;
    // These tokens are still to be fed. They are not appended to outputs here.
    std::vector<int32_t> last(state.last_token.begin(),
                              state.last_token.begin() + static_cast<std::ptrdiff_t>(b_count));
    std::vector<int32_t> position(state.position.begin(),
                                  state.position.begin() + static_cast<std::ptrdiff_t>(b_count));
    std::vector<uint8_t> running(b_count), repeating(b_count);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(b_count * static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (size_t b = 0; b < b_count; ++b) {
        if (!state.active[b]) continue;
        // An utterance that arrives with eos as its last token never runs, gets nothing appended
        // and ends with the finished code.
        running[b] = last[b] != eos;
        // Opens the rows up to and including the one about to be written: position 5 in a window
        // of 8 opens six columns. The limit of n_kv − 1 keeps the fill inside row b.
        if (position[b] >= 0)
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(b * static_cast<size_t>(n_kv)),
                        std::min(position[b], n_kv - 1) + 1, open);
    }
    std::vector<int32_t> next(b_count), positions(b_count);
    std::vector<int64_t> write_index(b_count);
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t steps = 0;
    bool any = true;
    while (any) {
        if (session.abort_requested()) return SORNAK_STATUS_ABORTED;
        for (size_t b = 0; b < b_count; ++b) {
            // Rows that no longer run are still computed; they write inside their own window (a
            // finished row's position may already be n_kv).
            positions[b] = running[b] ? position[b] : std::clamp(position[b], 0, n_kv - 1);
            write_index[b] = positions[b];
        }
        // A stopped row is fed its last token again; the result is ignored because running is 0.
        ggml_backend_tensor_set(io.tokens, last.data(), 0, b_count * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, positions.data(), 0, b_count * sizeof(int32_t));
        ggml_backend_tensor_set(io.write_index, write_index.data(), 0, b_count * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute_graph(sched, io.graph, session.run_threads()) != GGML_STATUS_SUCCESS)
            return SORNAK_STATUS_BACKEND_ERROR;
        ggml_backend_tensor_get(io.next_token, next.data(), 0, b_count * sizeof(int32_t));
        ++steps;
        any = false;
        for (size_t b = 0; b < b_count; ++b) {
            if (!running[b]) continue;
            const int32_t t = next[b];
            last[b] = t;
            // Appended before the eos test, so an output that finishes here ends with eos itself.
            outputs[b].push_back(t);
            const int32_t p = ++position[b];
            // The column for the next step's write is opened now. With n_kv = 8, moving from
            // position 7 to 8 has no column to open, and the tests below stop the row.
            if (p < n_kv) mask[b * static_cast<size_t>(n_kv) + static_cast<size_t>(p)] = open;
            // The order of these tests settles the outcome: eos on the very token that reaches the
            // bound counts as finished, and repetition goes before truncation.
            if (t == eos) {
                running[b] = 0;
            } else if (stop_on_repetition(outputs[b], kLabel, kLogWarning)) {
                running[b] = 0;
                repeating[b] = 1;
            } else if (outputs[b].size() >= static_cast<size_t>(std::max(max_tokens, 0)) || p >= n_kv) {
                // The token bound is compared with the full length of outputs[b], including
                // entries it held on entry.
                running[b] = 0;
            }
            any = any || running[b];
        }
    }
    if (stats) {
        stats->steps = steps;
        stats->elapsed_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    std::vector<BatchOutcome> codes(b_count, kDecodeFinished);
    for (size_t b = 0; b < b_count; ++b) {
        // Since running is 0 for each row by now, the last token tells whether eos ended it.
        if (!state.active[b] || last[b] == eos) continue;
        if (repeating[b]) {
            codes[b] = kDecodeRepeating;
        } else {
            // Only the token bound or the end of the window leads here, and only these outputs are
            // passed to the trim.
            codes[b] = kDecodeTruncated;
            trim_repetition_at_budget(outputs[b], kLabel, kLogWarning);
        }
    }
    if (outcomes) *outcomes = codes;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::causal_lm
