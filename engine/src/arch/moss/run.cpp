// The single-utterance run: the chunked encoder and the adaptor, the prompt with its time markers
// (its instruction carrying the caller's vocabulary when asked), the family's prefill (chunked
// when the prompt is long) and greedy steps, and the transcript parsed into turns.
#include "arch/moss/run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/moss/graphs.h"
#include "arch/moss/profile.h"
#include "arch/moss/prompt.h"
#include "arch/moss/transcript.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/generation_budget.h"
#include "decode/whole_text_result.h"

namespace sornak::moss {
namespace {

constexpr size_t kSchedulerNodes = 16384;
constexpr size_t kPrefillContextMib = 16;
constexpr size_t kStepContextMib = 8;
constexpr int kSitePrefill = 123, kSiteStep = 124;
constexpr int32_t kBudgetFloor = 128, kBudgetExtra = 128;

// While profiling, the scheduler reports every node to the phase's table; the callback goes when
// the run ends, whichever way, so no later run reaches this run's tables.
class ProfileHook {
  public:
    explicit ProfileHook(MossSession & s) : s_(s) {}
    ~ProfileHook() {
        if (on_ && s_.run_sched) ggml_backend_sched_set_eval_callback(s_.run_sched, nullptr, nullptr);
    }
    // Needs an existing scheduler. A second call simply replaces the table, which is how a run
    // moves from its encode phase to its decode phase.
    void watch(ProfileTable * table) {
        on_ = true;
        ggml_backend_sched_set_eval_callback(s_.run_sched, profile_eval_callback, table);
    }
    void stop() {
        if (on_ && s_.run_sched) ggml_backend_sched_set_eval_callback(s_.run_sched, nullptr, nullptr);
        // Makes the destructor's own reset a no-op after an explicit stop.
        on_ = false;
    }

  private:
    MossSession & s_;
    bool on_ = false;
};

struct RunReport {
    int64_t prefill_us = 0;
    int32_t t_prompt = 0;
    int32_t t_enc = 0;
    // Not owned, and report reads through it without a null test, so it must be set to times that
    // outlive the call.
    const LmStepTimes * steps = nullptr;
};

// Expects ascending, non-empty input: with no elements, size() - 1 would wrap around. The index is
// rounded down, without interpolation: for 10 steps and q = 0.9, 9 × 0.9 = 8.1 picks index 8, the
// ninth smallest. Microseconds go in and milliseconds come out.
double quantile(const std::vector<int64_t> & sorted, double q) {
    const size_t i = std::min(static_cast<size_t>(static_cast<double>(sorted.size() - 1) * q), sorted.size() - 1);
    return sorted[i] / 1000.0;
}

void report(const MossSession & s, const RunReport & r, const ProfileTable & encode, const ProfileTable & decode) {
    log_message(kLogDebug,
                "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
                "encoder_use_flash=%d)",
                s.frontend_us / 1000.0, s.encode_us / 1000.0, s.decode_us / 1000.0, s.flash_decoder ? 1 : 0,
                s.flash_encoder ? 1 : 0);
    const std::vector<int64_t> & compute = r.steps->compute;
    const int steps = static_cast<int>(compute.size());
    log_message(kLogDebug, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", r.prefill_us / 1000.0,
                steps, r.t_prompt, r.t_enc);
    // A run may end without a single step. The means would then divide by zero, and the quantiles
    // and the maximum would have no element to read.
    if (steps >= 1) {
        std::vector<int64_t> sorted = compute;
        std::sort(sorted.begin(), sorted.end());
        const double total = r.steps->compute_us / 1000.0;
        log_message(kLogDebug,
                    "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                    total, total / steps, quantile(sorted, 0.5), quantile(sorted, 0.9), quantile(sorted, 0.99),
                    sorted.back() / 1000.0);
        log_message(
            kLogDebug,
            "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
            r.steps->upload_us / 1000.0, r.steps->upload_us / 1000.0 / steps, r.steps->readback_us / 1000.0,
            r.steps->readback_us / 1000.0 / steps);
    }
    report_op_profile("ENCODE", encode);
    report_op_profile("DECODE", decode);
}

void dump_prefill(const PrefillGraph & g, int32_t n_layers) {
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.block0_out, "dec.block.0");
    // Layers are numbered from 0, so a decoder of 24 layers dumps its last block as
    // dec.block.23.out.
    if (g.last_out) {
        const std::string last = "dec.block." + std::to_string(n_layers - 1) + ".out";
        dump_tensor(last.c_str(), g.last_out, "dec.block.last");
    }
    dump_tensor("dec.out_before_head", g.before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

speech_llm::PromptDecodeSetup prompt_decode_setup(const MossModel & m, const MossSession & s, int32_t chunk) {
    speech_llm::PromptDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.run_label = "moss run";
    setup.step_label = "moss step";
    // Turns MiB into bytes: 16 << 20 is 16,777,216.
    setup.prefill_context_bytes = kPrefillContextMib << 20;
    setup.step_context_bytes = kStepContextMib << 20;
    setup.dump_gen8 = "dec.logits_raw.gen";
    setup.abort_between_steps = true;
    setup.prefill_chunk = chunk;
    setup.prefill_label = "moss prefill";
    setup.chunk_context_bytes = kPrefillContextMib << 20;
    const bool flash = s.flash_decoder;
    const LmDecoder & dec = m.decoder;
    // The decoder is captured by reference, so the model must outlive this setup. The flash flag
    // is a copy, and the builder does not touch the session.
    setup.chunk_build = [&dec, flash](ggml_context * ctx, const KvCache & cache, const speech_llm::PromptChunk & c) {
        const PrefillChunkGraph g = build_prefill_chunk_graph(ctx, dec, cache, c.length, c.n_kv, flash, c.last());
        speech_llm::PromptChunkGraph out;
        out.graph = g.graph;
        out.ids = g.input_ids;
        out.audio_dense = g.audio_dense;
        out.keep_mask = g.keep_mask;
        out.positions = g.positions;
        out.kv_idx = g.kv_idx;
        out.mask = g.mask;
        out.logits = g.logits;
        // Captures the tensor pointer by value, because g is gone by the time the returned dump
        // function can be called.
        out.dump = [logits = g.logits] { dump_tensor("dec.logits_raw", logits, "dec.logits_raw"); };
        return out;
    };
    return setup;
}

}  // namespace

int32_t run_context(const MossModel & m, const MossSession & s) {
    return context_limit(s.n_ctx, m.hparams.max_position_embeddings);
}

int32_t output_budget(int32_t audio_tokens, int32_t room) {
    // Twice the audio tokens with a floor of 128, plus 128 extra, then cut to the room left in the
    // context. 375 audio tokens ask for 750 + 128 = 878, and 10 ask for 128 + 128 = 256. With room
    // for only 500 the first gets 500, and a negative room gives 0.
    const int64_t wanted = std::max<int64_t>(int64_t{2} * audio_tokens, kBudgetFloor) + kBudgetExtra;
    return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(wanted, room), 0));
}

sornak_status reset_compute_context(MossSession & s, size_t mib) {
    return s.reset_run_context(mib << 20) ? SORNAK_STATUS_OK : SORNAK_STATUS_OUT_OF_MEMORY;
}

sornak_status ensure_scheduler(MossSession & s, const MossModel & m) {
    return s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "moss");
}

speech_llm::LmRunSetup lm_run_setup(const MossModel & m, const MossSession & s) {
    speech_llm::LmRunSetup setup;
    // Points into the model, so the setup must not outlive it.
    setup.decoder = &m.decoder;
    setup.backend = m.backends.primary;
    // Each cache type other than F32 ends up as 1, not just one particular setting.
    setup.kv_type = s.kv_type == SORNAK_KV_F32 ? 0 : 1;
    setup.eos = m.hparams.eos_id;
    setup.flash = s.flash_decoder;
    setup.arch = "moss";
    return setup;
}

void fill_utterance_result(UtteranceResult * r, const MossModel & m, const sornak_run_params * params,
                           std::vector<int32_t> tokens, int n_samples) {
    *r = UtteranceResult{};
    // Removes one end token at most, and only from the end. The empty test must come first because
    // back() on an empty vector is undefined. The list was passed by value, so the caller's copy
    // stays as it was.
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    const std::string text = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    store_transcript(*r, params, text, audio_duration_ms(n_samples, m.hparams.sample_rate));
    r->has_result = 1;
}

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    auto * session = dynamic_cast<MossSession *>(base);
    // The cast gives null both for a null session and for a session of another architecture, so
    // one test covers the two.
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const MossModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    MossSession & s = *session;
    const MossModel & m = *model;
    const HParams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;

    dump_init();
    const bool dumping = dump_enabled(), profiling = env_truthy("SORNAK_PERF_DEBUG");
    ProfileTable encode_table, decode_table;
    // Declared after the tables so that it is destroyed before them: on an early return the
    // scheduler drops its pointer while the tables still exist.
    ProfileHook hook(s);
    sornak_status st = SORNAK_STATUS_OK;
    if (profiling) {
        // The callback is set on the scheduler itself, so the scheduler has to exist before the
        // encoder runs.
        if ((st = ensure_scheduler(s, m)) != SORNAK_STATUS_OK) return st;
        hook.watch(&encode_table);
    }
    EncodeTimes enc;
    int32_t t_enc = 0;
    st = encode(s, m, pcm, n_samples, true, &s.audio_embeds, &t_enc, &enc);
    // The timings are stored before the status is tested, so a failed encode still leaves its own
    // times on the session and not those of an earlier run.
    s.frontend_us = enc.features_us;
    s.encode_us = enc.encoder_us;
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t decode_start = now_us();
    if (profiling) hook.watch(&decode_table);

    const int32_t limit = run_context(m, s);
    speech_llm::AudioPrompt prompt = build_prompt(hp, t_enc);
    if (params && params->n_vocabulary > 0) {
        std::vector<int32_t> suffix;
        int32_t kept = 0;
        // The prompt built above already contains the file's suffix, so this is the room left for
        // added vocabulary tokens. It can be zero or negative, because the check for an overlong
        // input comes later and is made on the final prompt.
        const int32_t budget = limit - prompt.length() - kMinOutputTokens;
        if ((st = build_vocabulary_suffix(m, params, budget, &suffix, &kept)) != SORNAK_STATUS_OK) return st;
        // Rebuilt from the start, since the suffix is replaced and not extended. The audio span
        // comes out the same for the same t_enc.
        prompt = build_prompt(hp, t_enc, &suffix);
    }
    // The decoder gets the placeholders and the encoder's embeddings side by side, so there must
    // be one placeholder for each embedding before anything is decoded.
    if (prompt.n_audio() != t_enc) {
        log_message(kLogError, "moss run: audio_positions(%zu) != T_enc(%d)", prompt.audio_positions().size(), t_enc);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t t_prompt = prompt.length();
    // Added in 64 bits, so a very long prompt cannot overflow the sum and pass as short.
    if (int64_t{limit} < int64_t{t_prompt} + kMinOutputTokens) {
        log_message(kLogError, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
                    t_prompt, kMinOutputTokens, limit);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    speech_llm::DecodePlan plan;
    plan.budget = output_budget(t_enc, limit - t_prompt);
    // The budget was capped at limit - t_prompt, so prompt and output together stay within the
    // context limit that is passed along.
    plan.cache_rows = causal_lm::kv_capacity(t_prompt + plan.budget, limit);
    const int32_t chunk = prefill_chunk_size();
    if (dumping && t_prompt > chunk)
        log_message(kLogWarning,
                    "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    t_prompt, chunk);

    // Lives outside the builder because the dump function refers to it after the builder has
    // returned. It is filled each time the builder runs.
    PrefillGraph prefill;
    const speech_llm::PromptGraphBuilder build = [&](ggml_context * ctx, const KvCache & cache, bool last_row_only) {
        prefill = build_prefill_graph(ctx, m.decoder, cache, t_prompt, s.flash_decoder, last_row_only);
        speech_llm::PromptGraph g;
        g.graph = prefill.graph;
        g.ids = prefill.input_ids;
        g.audio_dense = prefill.audio_dense;
        g.keep_mask = prefill.keep_mask;
        g.positions = prefill.positions;
        g.mask = prefill.mask;
        g.logits = prefill.logits;
        g.dump = [&] { dump_prefill(prefill, hp.dec_n_layers); };
        return g;
    };
    std::vector<int32_t> tokens;
    speech_llm::PromptDecodeTimes dt;
    st = speech_llm::decode_prompt(s, s.kv, prompt, s.audio_embeds.data(), plan, build,
                                   prompt_decode_setup(m, s, chunk), &tokens, &dt);
    // A truncated or repeating output still has tokens worth keeping, so these two statuses go on
    // to the transcript. Other failures leave here, before a result is stored.
    if (st != SORNAK_STATUS_OK && st != SORNAK_STATUS_OUTPUT_TRUNCATED && st != SORNAK_STATUS_OUTPUT_REPETITION)
        return st;
    const std::string text = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    // Covers everything since the encoder finished: building the prompt, the prefill, the steps
    // and turning the tokens into text.
    s.decode_us = now_us() - decode_start;
    if (profiling) {
        // Detaches the callback before the tables are read for the report.
        hook.stop();
        report(s, {dt.prefill_compute_us, t_prompt, t_enc, &dt.steps}, encode_table, decode_table);
    }
    store_transcript(s, params, text, audio_duration_ms(n_samples, hp.sample_rate));
    s.has_result = 1;
    // Not necessarily OK: a truncated or repeating run returns its status along with a stored
    // result, so a caller should look at both.
    return st;
}

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    return batch_serial_run(session, pcm, n_samples, n_utterances, params, run);
}

}  // namespace sornak::moss
