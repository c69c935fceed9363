/*
 * Generates tokens one at a time on a prebuilt step graph, then turns the way the loop ended into
 * session flags and a status. `out` is both the result and the input: each step uploads its last
 * token and appends the arg-max read back. The mask and the cache's fill counts grow by one row
 * along with it. The end record filled by the loop decides what the finishing call does, so that
 * call comes second, on the same `out`.
 */
#include "decode/lm_greedy.h"

#include <algorithm>
#include <cmath>

#include "backend/graph_compute.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/repetition_guard.h"

namespace sornak {

// `out` must not be empty when the budget is above 0, because each step starts from its last
// token.
sornak_status lm_greedy_decode(ggml_backend_sched_t sched, const DecoderStepGraph & g, KvCache & cache,
                               const LmGreedyParams & params, std::vector<int32_t> & out, LmGreedyEnd * end,
                               LmStepTimes * times) {
    LmStepTimes local;
    LmStepTimes & t = times ? *times : local;
    const int32_t n_prompt = params.n_prompt, max_n_kv = g.max_n_kv;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    // A prompt that already fills or exceeds the window makes the limit equal to n_prompt, so no
    // step runs. Otherwise p stays below max_n_kv, which also keeps the mask index in range:
    // window 512 and prompt 500 allow steps at 500 to 511.
    const int32_t limit = std::max(max_n_kv, n_prompt);
    *end = LmGreedyEnd{};
    // The prefill may already have produced the end token; then no step runs.
    end->eos = !out.empty() && out.back() == params.eos;
    for (int32_t p = n_prompt, steps = 0; !end->eos && static_cast<int32_t>(out.size()) < params.budget && p < limit;
         ++p, ++steps) {
        int64_t t0 = now_us();
        const int32_t token = out.back();
        const int64_t row = p;
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        // The mask is kept between steps, so only the first one opens a range: the prompt's rows
        // and the row this token is written to. With n_prompt 5 it opens 0 to 5, and the next step
        // adds row 6.
        if (steps == 0)
            std::fill(mask.begin(), mask.begin() + std::min(n_prompt + 1, max_n_kv), ggml_fp32_to_fp16(0.0f));
        else
            mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        const int64_t t1 = now_us();
        t.upload_us += t1 - t0;
        const ggml_status st = compute_graph(sched, g.graph, params.threads);
        if (st != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "%s compute failed (%d)", params.compute_what, static_cast<int>(st));
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        t0 = now_us();
        t.compute.push_back(t0 - t1);
        t.compute_us += t0 - t1;
        int32_t next = -1;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        t.readback_us += now_us() - t0;
        out.push_back(next);
        if (steps + 1 == 8 && params.dump_gen8 && dump_enabled())
            dump_tensor("dec.logits_raw.gen8", g.logits, params.dump_gen8);
        // Row p now holds the token that was fed. The one just read back enters the cache only if
        // another step runs.
        cache.n_past = cache.n_used = p + 1;
        if (next != params.eos && stop_on_repetition(out, params.label, kLogWarning)) {
            end->repetition = true;
            break;
        }
        // This is asked before the end token is recorded, so an abort on the final step still
        // returns ABORTED with end->eos false.
        if (params.abort_source && params.abort_source->abort_requested()) return SORNAK_STATUS_ABORTED;
        if (next == params.eos) {
            end->eos = true;
            break;
        }
    }
    return SORNAK_STATUS_OK;
}

// Flags are only ever set here, so one already set on the session also shapes the returned status.
sornak_status finish_lm_decode(sornak_session & session, const LmGreedyEnd & end, int32_t eos, const char * label,
                               std::vector<int32_t> & out) {
    if (end.repetition) {
        session.truncated = session.repetition = 1;
    } else if (!end.eos) {
        session.truncated = 1;
        log_message(kLogWarning,
                    "%s: output truncated at %d tokens — decode reached the generation budget before end-of-stream; "
                    "the transcript may be incomplete.",
                    label, static_cast<int>(out.size()));
        // The warning above counts the tokens before this trim.
        trim_repetition_at_budget(out, label, kLogWarning);
    }
    if (!out.empty() && out.back() == eos) out.pop_back();
    if (session.repetition) return SORNAK_STATUS_OUTPUT_REPETITION;
    return session.truncated ? SORNAK_STATUS_OUTPUT_TRUNCATED : SORNAK_STATUS_OK;
}

}  // namespace sornak
