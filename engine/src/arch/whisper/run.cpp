// The whisper recognition run: the utterance's features once, then 30-second windows, each
// encoded, decoded at rising temperatures until an attempt looks right, cut into segments, and
// advanced to the last complete segment.
#include "arch/whisper/run.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "arch/whisper/passes.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/run_plan.h"
#include "arch/whisper/segments.h"
#include "arch/whisper/session.h"
#include "arch/whisper/token_choice.h"
#include "arch/whisper/token_rules.h"
#include "backend/device_select.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"

namespace sornak::whisper {
namespace {

constexpr int kDumpedStep = 19;  // the 20th step's logits are dumped, counting from 0

sornak_status fail(sornak_status status, const char * message) {
    log_message(kLogError, "%s", message);
    return status;
}

double ms(const PerfTimer & t) { return static_cast<double>(t.us) / 1000.0; }
// A run without steps, such as one whose first token ends every window, gives 0 instead of a
// division by zero.
double avg_us(const PerfTimer & t, int32_t n) { return n > 0 ? static_cast<double>(t.us) / n : 0.0; }

// The "[whisper-perf]" breakdown of the run's passes and of the host work between them.
void log_perf(const WhisperPerf & p) {
    // The number of computed steps is the divisor of all the averages below, including those of
    // the host work.
    const int32_t steps = p.step_compute.count;
    log_message(kLogDebug, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks,
                p.enc_compute.count, p.cross_compute.count, p.prompt_compute.count, steps);
    log_message(kLogDebug, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
                ms(p.enc_build) + ms(p.enc_alloc) + ms(p.enc_compute) + ms(p.enc_tget), ms(p.enc_build),
                ms(p.enc_alloc), ms(p.enc_compute), 0.0);
    log_message(kLogDebug, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
                ms(p.cross_build) + ms(p.cross_alloc) + ms(p.cross_compute), ms(p.cross_build), ms(p.cross_alloc),
                ms(p.cross_compute));
    log_message(kLogDebug,
                "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                ms(p.prompt_build) + ms(p.prompt_alloc) + ms(p.prompt_compute) + ms(p.prompt_tget) + ms(p.prompt_cpu),
                ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
    log_message(kLogDebug,
                "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                ms(p.step_build) + ms(p.step_alloc) + ms(p.step_compute) + ms(p.step_tget) + ms(p.step_cpu),
                ms(p.step_build), ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
    log_message(kLogDebug, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
                avg_us(p.step_build, steps), avg_us(p.step_alloc, steps), avg_us(p.step_compute, steps),
                avg_us(p.step_tget, steps), avg_us(p.step_cpu, steps));
    const char * value = std::getenv("SORNAK_PERF_DEBUG");
    // The split of the host work into its parts is printed only when the variable's text contains
    // "cpu" or "all"; any other value ends the report here.
    if (!value || (!std::strstr(value, "cpu") && !std::strstr(value, "all"))) return;
    log_message(kLogDebug, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
    log_message(kLogDebug, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
    log_message(kLogDebug, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                avg_us(p.step_suppress, steps), avg_us(p.step_ts, steps), avg_us(p.step_sample, steps),
                avg_us(p.step_logprob, steps));
}

// What one decoding of a window at one temperature produced; the window keeps the last one it
// made.
struct Attempt {
    // Sampled tokens only, timestamps included: neither the prompt nor the closing end token is in
    // here.
    std::vector<int32_t> tokens;
    std::vector<int32_t> text_tokens;
    // Counts every choice, also the end token. An attempt that keeps 10 tokens and then ends by
    // itself has 11 here, which matches the terms in logprob_sum.
    int32_t n_sampled = 0;
    double logprob_sum = 0.0;
    bool ended_on_eot = false;
    // Set when the token budget, the text context or the step graph's window ran out before an end
    // token came.
    bool ended_on_budget = false;
};

// Holds the state of one run: `run` settles the options and token ids, then decode_window is
// called until seek_ passes the last frame. Each window leaves its tokens in the history and moves
// seek_, which the next one builds on. An object serves one run, since seek_ and the collected
// tokens are not reset.
class WindowRun {
  public:
    WindowRun(WhisperSession & s, const WhisperModel & m, const sornak_run_params & p) : s_(s), m_(m), p_(p) {}

    sornak_status run(const float * samples, int count);

  private:
    sornak_status front_end(const float * samples, int count);
    sornak_status resolve_options();
    sornak_status decode_window(bool first_window);
    // With no_speech set, the no-speech probability at the start of transcript goes there.
    // With dump, the prompt pass and the 20th step are dumped (the first window's first attempt).
    sornak_status attempt(const std::vector<int32_t> & sequence, int n_audio_ctx, float T, int32_t sot_pos,
                          float * no_speech, bool dump, Attempt * out);
    // Suppresses, applies the timestamp rules and picks the next token of the attempt.
    int32_t pick(float * row, const Attempt & a, float T, bool first, double * logprob);
    sornak_status finish(sornak_status status);

    // Held by reference, so session, model and parameters must outlive the object.
    WhisperSession & s_;
    const WhisperModel & m_;
    const sornak_run_params & p_;

    sornak_whisper_run_ext options_{};
    // Seeded once per run and then carried through all windows and attempts, so a draw depends on
    // every draw before it.
    std::mt19937 sampler_;
    int32_t n_mels_ = 0, n_frames_ = 0, window_frames_ = 0, n_text_ctx_ = 0, n_vocab_ = 0;
    int32_t sot_ = -1, no_ts_ = -1, ts_begin_ = 0, no_speech_ = -1, eot_ = kDefaultEndOfText, sop_ = -1;
    int32_t language_token_ = -1, task_token_ = -1, max_initial_ = -1, budget_ = 0;
    bool multilingual_ = false, want_ts_ = false, conditioned_ = false;
    // prompt_first_ serves the first window and leaves room for the prefix; prompt_full_ serves
    // the later ones, which carry no prefix.
    std::vector<int32_t> prefix_, prompt_full_, prompt_first_;
    // One token list per decoded segment, kept apart so that a later window's prompt can be built
    // from segments.
    std::vector<std::vector<int32_t>> history_;
    std::vector<int32_t> all_tokens_, all_text_tokens_;
    std::vector<float> ladder_;
    TokenRules rules_;
    // Stays -1 until the first window is encoded, which tells `finish` whether there is any
    // decoding time to report.
    int64_t decode_start_us_ = -1;
    // Position in mel frames of 10 ms, so 3000 stands for 30 s.
    int32_t seek_ = 0;
    bool truncated_ = false;
};

sornak_status WindowRun::front_end(const float * samples, int count) {
    const WhisperHparams & hp = m_.hparams;
    const int64_t start = now_us();
    if (!m_.frontend)
        return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    // A model file without usable window sizes falls back to the defaults, here for samples and
    // below for frames.
    const int32_t n_samples = hp.frontend_n_samples < 1 ? kDefaultWindowSamples : hp.frontend_n_samples;
    window_frames_ = hp.frontend_nb_max_frames < 1 ? kDefaultWindowFrames : hp.frontend_nb_max_frames;
    // Audio of up to one window is filled with silence to exactly one window. Longer audio goes in
    // as it is, and its last window is padded later, on the mel frames.
    const bool short_form = count <= n_samples;
    std::vector<float> padded;
    if (short_form) {
        padded.assign(static_cast<size_t>(n_samples), 0.0f);
        std::copy(samples, samples + count, padded.begin());
    }
    std::vector<float> bands;
    int n_mels_out = 0, n_frames = 0;
    const int rc = short_form ? m_.frontend->compute(padded.data(), padded.size(), bands, n_mels_out, n_frames,
                                                     s_.run_threads(), 0)
                              : m_.frontend->compute(samples, static_cast<size_t>(count), bands, n_mels_out, n_frames,
                                                     s_.run_threads(), 0);
    if (rc != 0) {
        log_message(kLogError, "whisper run: MelFrontend::compute failed (%d)", rc);
        // The front end's error code is passed on as the run's status unchanged.
        return static_cast<sornak_status>(rc);
    }
    n_mels_ = hp.encoder_num_mel_bins;
    if (n_mels_out != n_mels_) {
        log_message(kLogError, "whisper run: mel n_mels %d != expected %d", n_mels_out, n_mels_);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Only the padded form has a known frame count. A mismatch means the front end and the model's
    // window sizes do not belong together.
    if (short_form && n_frames != window_frames_) {
        log_message(kLogError, "whisper run: short-form mel has %d frames, expected %d", n_frames, window_frames_);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // From here the mel of the whole utterance lies frame after frame, so a window is one
    // contiguous range of it.
    frame_major(bands, n_mels_, n_frames, &s_.mel);
    s_.frontend_us = now_us() - start;
    n_frames_ = n_frames;
    if (n_frames_ < 1) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    return SORNAK_STATUS_OK;
}

sornak_status WindowRun::resolve_options() {
    const WhisperHparams & hp = m_.hparams;
    if (p_.timestamps == SORNAK_TIMESTAMPS_WORD) return SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS;
    const bool has_prefix = p_.transcript_prefix && *p_.transcript_prefix;
    // On AUTO, a transcript prefix switches timestamps off, while an explicit SEGMENT request
    // keeps them on even with a prefix.
    want_ts_ = p_.timestamps == SORNAK_TIMESTAMPS_SEGMENT || (p_.timestamps == SORNAK_TIMESTAMPS_AUTO && !has_prefix);
    multilingual_ = m_.caps.lang_detect;
    const bool has_language = p_.language && *p_.language;
    if (multilingual_) {
        task_token_ = p_.task == SORNAK_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
        if (task_token_ < 0) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        // Without a requested language the token stays -1, and the first window detects it once
        // the encoder has run.
        if (has_language) {
            language_token_ = language_token(m_, p_.language);
            if (language_token_ < 0) {
                log_message(kLogError,
                            "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                            p_.language);
                return SORNAK_STATUS_INVALID_ARGUMENT;
            }
        }
    } else {
        if (p_.task == SORNAK_TASK_TRANSLATE)
            return fail(SORNAK_STATUS_INVALID_ARGUMENT,
                        "whisper run: this model does not support translate (non-multilingual variant)");
        // "en" is accepted but sets no token, as the prompt of such a model has no language or
        // task entry.
        if (has_language && std::string(p_.language) != "en") {
            log_message(kLogError,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                        p_.language);
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
    }
    return SORNAK_STATUS_OK;
}

int32_t WindowRun::pick(float * row, const Attempt & a, float T, bool first, double * logprob) {
    WhisperPerf & p = s_.perf;
    // The first choice of an attempt is booked under the prompt and later ones under the steps, so
    // the two can be compared in the report.
    const ChoiceTimers timers =
        first ? ChoiceTimers{&p.prompt_suppress, &p.prompt_ts, &p.prompt_sample, &p.prompt_logprob, &p.prompt_cpu}
              : ChoiceTimers{&p.step_suppress, &p.step_ts, &p.step_sample, &p.step_logprob, &p.step_cpu};
    return choose_token(row, rules_, a.tokens, first, T, sampler_, s_.sampler_scratch, logprob, timers);
}

sornak_status WindowRun::attempt(const std::vector<int32_t> & sequence, int n_audio_ctx, float T, int32_t sot_pos,
                                 float * no_speech, bool dump, Attempt * a) {
    *a = Attempt{};
    // The prompt pass gives log-probabilities; the choice, the sampler and the no-speech
    // probability are all invariant to that per-row shift.
    std::vector<float> rows;
    // Each attempt repeats the prompt pass, which rewinds the cache to the end of the sequence;
    // the cross keys and values of the window are reused.
    if (const sornak_status st = run_prompt(s_, m_, sequence, n_audio_ctx, &rows, dump); st != SORNAK_STATUS_OK)
        return st;
    // no_speech_ is no_ts_ - 1, so this range keeps it between 0 and n_vocab_ - 1. The row read is
    // the one at the start-of-transcript token, not the last.
    if (no_speech && no_ts_ >= 1 && no_ts_ <= n_vocab_)
        *no_speech = token_probability(rows.data() + static_cast<size_t>(sot_pos) * n_vocab_, n_vocab_, no_speech_);
    const size_t len = sequence.size();
    // The prompt returns one row per position, and only the last predicts the next token: with 4
    // tokens it is row 3. It is copied into a buffer that later steps overwrite.
    std::vector<float> row(rows.begin() + static_cast<std::ptrdiff_t>((len - 1) * n_vocab_),
                           rows.begin() + static_cast<std::ptrdiff_t>(len * n_vocab_));
    double lp = 0.0;
    int32_t t = pick(row.data(), *a, T, true, &lp);
    a->n_sampled = 1;
    a->logprob_sum = lp;
    // GPU back ends keep one step graph for the attempt; elsewhere a graph per step is cheap.
    PersistentStep persistent;
    // Dumping uses the graph per step, because only run_step can write the numbered step's logits.
    const bool persistent_mode = is_gpu_kind(m_.backends.primary_kind) && !dump_enabled();
    if (persistent_mode) {
        // Opened after the prompt pass and not before, since that pass resets the run context and
        // would destroy the graph.
        if (const sornak_status st = open_step_graph(s_, m_, static_cast<int>(len), n_audio_ctx, &persistent);
            st != SORNAK_STATUS_OK)
            return st;
    }
    for (int step = 0;; ++step) {
        // Tested before the budget, so an end token chosen as the very last one still counts as a
        // proper end.
        if (t == eot_) {
            a->ended_on_eot = true;
            break;
        }
        // Each round before this one kept one token, so the attempt holds exactly
        // kAttemptTokenBudget tokens here and the one just chosen is dropped.
        if (step == kAttemptTokenBudget) {
            a->ended_on_budget = true;
            break;
        }
        // Asked once per token, so an abort waits for one step at most within an attempt.
        if (s_.abort_requested()) return SORNAK_STATUS_ABORTED;
        a->tokens.push_back(t);
        if (is_text_token(t, ts_begin_, n_vocab_)) a->text_tokens.push_back(t);
        // The token goes to the first free cache row: for the first step that is the length of the
        // prompt sequence.
        const int p = s_.kv.n_past;
        // The cache has no row left. The token is already kept, but nothing can be predicted after
        // it.
        if (p >= n_text_ctx_) {
            a->ended_on_budget = true;
            break;
        }
        // The step graph's window can be smaller than the text context, and its mask has no entry
        // for position p beyond it.
        if (persistent_mode && p >= persistent.window) {
            log_message(kLogInfo, "whisper run: hit max_n_kv=%d at n_past=%d", persistent.window, p);
            a->ended_on_budget = true;
            break;
        }
        const bool dump_step = dump && step == kDumpedStep;
        const sornak_status st =
            persistent_mode ? run_persistent_step(s_, persistent, t, p, &row)
                            : run_step(s_, m_, t, p, n_audio_ctx, &row, dump_step ? "dec.logits_raw.gen20" : nullptr,
                                       dump_step ? "decoder.logits_raw.gen20" : nullptr);
        if (st != SORNAK_STATUS_OK) return st;
        t = pick(row.data(), *a, T, false, &lp);
        a->n_sampled += 1;
        a->logprob_sum += lp;
    }
    return SORNAK_STATUS_OK;
}

sornak_status WindowRun::decode_window(bool first_window) {
    const int32_t seek = seek_;
    s_.perf.chunks += 1;
    // Frames of real audio in this window: with 7000 frames in all, a window of 3000 and seek at
    // 6000, L is 1000.
    const int32_t L = std::min(window_frames_, n_frames_ - seek);
    // The block has the full window size whatever L is, so the last window ends in zeros and the
    // encoder's shape stays the same.
    std::vector<float> block(static_cast<size_t>(window_frames_) * n_mels_, 0.0f);
    std::copy(s_.mel.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels_,
              s_.mel.begin() + static_cast<std::ptrdiff_t>(seek + L) * n_mels_, block.begin());

    const int64_t enc_start = now_us();
    int n_audio_ctx = 0;
    if (const sornak_status st = run_encoder(s_, m_, block.data(), n_mels_, window_frames_, first_window, &n_audio_ctx);
        st != SORNAK_STATUS_OK)
        return st;
    if (first_window) {
        // Only the first window's encoding is timed here. The decode time starts next and so
        // includes the encoding of all later windows.
        s_.encode_us = now_us() - enc_start;
        decode_start_us_ = now_us();
    }
    // Detected once and kept in language_token_, so one utterance is decoded in one language.
    if (first_window && multilingual_ && language_token_ < 0 && !m_.language_token_ids.empty()) {
        if (const sornak_status st = detect_language(s_, m_, sot_, n_audio_ctx, &language_token_, &s_.language);
            st != SORNAK_STATUS_OK)
            return st;
    }
    if (multilingual_ && language_token_ < 0)
        return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "whisper run: could not resolve a decoder language token");

    WindowPromptInputs in;
    in.conditioned = conditioned_;
    in.first_window = first_window;
    in.all_segments = options_.prompt_condition == SORNAK_WHISPER_PROMPT_ALL_SEGMENTS;
    in.sop = sop_;
    in.budget = budget_;
    // The first window's prompt is shorter by the length of the prefix, which is added to the same
    // sequence further down.
    in.prompt = first_window ? &prompt_first_ : &prompt_full_;
    in.history = &history_;
    in.ts_begin = ts_begin_;
    in.n_vocab = n_vocab_;
    std::vector<int32_t> sequence = window_prompt(in);
    // Taken before the token is added, so it is that token's index: after a prompt of 5 tokens it
    // is 5, and row 5 gives the no-speech probability.
    const int32_t sot_pos = static_cast<int32_t>(sequence.size());
    sequence.push_back(sot_);
    // The order is fixed by what the model was trained on: start, language, task, then the
    // no-timestamps mark. A model with one language goes straight from the start to the mark.
    if (multilingual_) {
        sequence.push_back(language_token_);
        sequence.push_back(task_token_);
    }
    if (!want_ts_) sequence.push_back(no_ts_);
    // The prefix follows the control tokens as if it had been decoded already, so the model
    // continues it.
    if (first_window) sequence.insert(sequence.end(), prefix_.begin(), prefix_.end());
    // Equality is refused as well, because at least one position must be left for a decoded token:
    // with a context of 448, 447 tokens pass.
    if (static_cast<int64_t>(sequence.size()) >= n_text_ctx_) {
        log_message(kLogError, "whisper run: prefix length %d exceeds decoder context %lld",
                    static_cast<int>(sequence.size()), static_cast<long long>(n_text_ctx_));
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    if (const sornak_status st = prepare_kv_cache(s_, m_, n_audio_ctx); st != SORNAK_STATUS_OK) return st;
    // Done once per window and before any attempt, as all temperatures share the same audio.
    if (const sornak_status st = compute_cross_kv(s_, m_, n_audio_ctx); st != SORNAK_STATUS_OK) return st;

    Attempt a;
    AttemptVerdict verdict;
    float no_speech_prob = 0.0f;
    size_t rung = 0;
    for (; rung < ladder_.size(); ++rung) {
        const float T = ladder_[rung];
        // The no-speech probability is read on the first rung only: the sequence is the same on
        // every rung, and so is that row.
        if (const sornak_status st = attempt(sequence, n_audio_ctx, T, sot_pos, rung == 0 ? &no_speech_prob : nullptr,
                                             first_window && rung == 0 && dump_enabled(), &a);
            st != SORNAK_STATUS_OK)
            return st;
        verdict = judge_attempt(a.tokens, a.ended_on_eot, eot_, a.logprob_sum, a.n_sampled, no_speech_prob, options_,
                                n_vocab_);
        // A silent verdict also ends the climb, as a higher temperature would not make speech out
        // of silence.
        if (verdict.accepted || verdict.silent) break;
    }
    // When no rung was accepted the index has run past the end: with 6 rungs, 6 goes back to 5,
    // and the last attempt is used as it is. The ladder must hold at least one entry.
    rung = std::min(rung, ladder_.size() - 1);
    const float T = ladder_[rung];
    const bool silent = verdict.silent;

    sornak_whisper_chunk_trace trace;
    sornak_whisper_chunk_trace_init(&trace);
    // One frame is 10 ms, so a window at seek 3000 starts at 30000 ms.
    trace.start_ms = 10LL * seek;
    trace.end_ms = 10LL * (seek + L);
    trace.temperature = T;
    trace.compression_ratio = verdict.compression_ratio;
    trace.avg_logprob = verdict.avg_logprob;
    trace.no_speech_prob = no_speech_prob;
    trace.silence = silent;
    // The rung index equals the number of retries: 0 when the first temperature was good enough.
    trace.n_fallbacks = static_cast<int32_t>(rung);
    s_.traces.push_back(trace);

    // Text decoded at a high temperature is a poor guide for the next window, so its prompt leaves
    // the history out: 0.4 keeps the conditioning, 0.6 drops it. The setting is worked out again
    // after each window.
    conditioned_ = T < 0.5f ? options_.condition_on_prev_tokens : false;
    const std::vector<int32_t> kept = silent ? std::vector<int32_t>{} : a.tokens;
    // The split gets the window's start in milliseconds and its real length L, and gives back
    // segments, their token ranges and how far to move.
    const SegmentSplit split = split_segments(kept, m_.vocab, 10LL * seek, L, want_ts_, ts_begin_, n_vocab_);
    s_.segments.insert(s_.segments.end(), split.segments.begin(), split.segments.end());
    // A silent window adds nothing to history or text, so its tokens cannot leak into later
    // prompts.
    if (!silent) {
        history_.insert(history_.end(), split.token_ranges.begin(), split.token_ranges.end());
        all_text_tokens_.insert(all_text_tokens_.end(), a.text_tokens.begin(), a.text_tokens.end());
        all_tokens_.insert(all_tokens_.end(), a.tokens.begin(), a.tokens.end());
        // A kept attempt that never reached its end token lost the rest of its window, unless the
        // window only moves to its last complete segment and so decodes that rest again.
        const bool redecoded = split.advance >= 1 && split.advance < L;
        if (a.ended_on_budget && !redecoded) truncated_ = true;
    }
    // Silence or a split without a usable advance skips all of L. As L is at least 1 while seek_
    // is below n_frames_, every window moves forward and the loop ends.
    seek_ += (split.advance >= 1 && !silent) ? split.advance : L;
    return SORNAK_STATUS_OK;
}

// Builds the session's result from the windows decoded so far. It serves aborted runs too, which
// therefore keep a partial transcript.
sornak_status WindowRun::finish(sornak_status status) {
    s_.decode_us = decode_start_us_ >= 0 ? now_us() - decode_start_us_ : 0;
    // Only sampled text tokens go in here: the given prefix is not part of this text, whereas
    // raw_text starts from it.
    s_.text = trim_blanks(m_.vocab.decode(all_text_tokens_.data(), static_cast<int32_t>(all_text_tokens_.size())));
    // Without timestamps the caller still gets a segment, one that holds the whole text.
    if (!want_ts_) {
        SegmentEntry whole;
        whole.text = s_.text;
        s_.segments.push_back(whole);
    }
    s_.raw_text = timestamped_text(m_.vocab, all_tokens_, ts_begin_);
    s_.timestamp_kind = want_ts_ ? SORNAK_TIMESTAMPS_SEGMENT : SORNAK_TIMESTAMPS_NONE;
    s_.has_result = 1;
    if (env_truthy("SORNAK_PERF_DEBUG")) log_perf(s_.perf);
    // Truncation replaces only an OK status, so an abort is still reported as an abort. The result
    // stays readable in both cases.
    if (status == SORNAK_STATUS_OK && truncated_) {
        s_.truncated = 1;
        log_message(kLogWarning,
                    "whisper run: output truncated — a window's decode reached its token budget before "
                    "end-of-text; transcript may be incomplete.");
        return SORNAK_STATUS_OUTPUT_TRUNCATED;
    }
    return status;
}

sornak_status WindowRun::run(const float * samples, int count) {
    dump_init();
    s_.perf = WhisperPerf{};
    // The earlier run's result is cleared only after front end and options have passed, so a call
    // refused by either leaves it in place.
    if (const sornak_status st = front_end(samples, count); st != SORNAK_STATUS_OK) return st;
    if (const sornak_status st = resolve_options(); st != SORNAK_STATUS_OK) return st;
    s_.clear_result();
    s_.traces.clear();
    options_ = run_options(&p_);
    const WhisperHparams & hp = m_.hparams;
    n_text_ctx_ = hp.decoder_max_target_positions;
    n_vocab_ = hp.decoder_vocab_size;
    sot_ = hp.decoder_start_token_id;
    no_ts_ = hp.no_timestamps_token_id;
    // The three ids are neighbours: a no-timestamps id of 50363 puts no-speech at 50362 and the
    // first timestamp at 50364.
    ts_begin_ = no_ts_ + 1;
    no_speech_ = no_ts_ - 1;
    eot_ = end_of_text(m_);
    sop_ = start_of_prev(m_);
    // A seed other than 0 makes the draws repeatable. Seed 0 takes a fresh one from the system for
    // each run.
    if (options_.seed != 0) {
        sampler_.seed(options_.seed);
    } else {
        std::random_device device("/dev/urandom");
        sampler_.seed(device());
    }
    if (options_.prompt_condition == SORNAK_WHISPER_PROMPT_ALL_SEGMENTS && !options_.condition_on_prev_tokens)
        return fail(SORNAK_STATUS_INVALID_ARGUMENT,
                    "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    const bool wants_prompt = (options_.prompt_tokens && options_.n_prompt_tokens != 0) ||
                              (options_.initial_prompt && *options_.initial_prompt) ||
                              options_.condition_on_prev_tokens;
    // Every form of earlier context opens with this token. The test asks for it only when such
    // context is wanted, so a model without it can still run plainly.
    if (sop_ < 0 && wants_prompt)
        return fail(SORNAK_STATUS_GGUF_LOAD_ERROR,
                    "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                    "unavailable");
    budget_ = prompt_budget(options_, n_text_ctx_);
    std::vector<int32_t> ext_prompt;
    if (const sornak_status st = extension_prompt(m_, options_, sop_, &ext_prompt); st != SORNAK_STATUS_OK) return st;
    if (const sornak_status st = encode_prefix(m_, p_.transcript_prefix, &prefix_); st != SORNAK_STATUS_OK) return st;
    // The prefix counts as decoded for the raw text, so it is placed ahead of everything the
    // windows add.
    all_tokens_ = prefix_;

    if (const sornak_status st = decoder_prompt(m_, p_, ext_prompt, sop_, budget_, &prompt_full_);
        st != SORNAK_STATUS_OK)
        return st;
    // Prompt and prefix share the first window's room: with a budget of 223 and a prefix of 20
    // tokens, the prompt gets 203.
    if (prefix_.empty()) {
        prompt_first_ = prompt_full_;
    } else if (const sornak_status st = decoder_prompt(m_, p_, ext_prompt, sop_,
                                                       budget_ - static_cast<int32_t>(prefix_.size()), &prompt_first_);
               st != SORNAK_STATUS_OK) {
        return st;
    }
    // Makes the prompt the oldest history entry, ahead of every decoded segment.
    if (options_.prompt_condition == SORNAK_WHISPER_PROMPT_FIRST_SEGMENT && !prompt_first_.empty())
        history_.push_back(prompt_first_);
    conditioned_ = options_.condition_on_prev_tokens;
    ladder_ = temperature_ladder(options_);
    max_initial_ = max_initial_index(options_.max_initial_timestamp);
    // The rules depend only on the model and the options, so one set serves every window and
    // attempt.
    rules_ = token_rules(m_, want_ts_, max_initial_);

    // decode_window moves seek_; the loop itself only clears the flag that marks the first window.
    for (bool first = true; seek_ < n_frames_; first = false) {
        if (s_.abort_requested()) return finish(SORNAK_STATUS_ABORTED);
        const sornak_status st = decode_window(first);
        // The window in progress adds its tokens only after its attempts, so an abort inside it
        // loses that window and keeps the earlier ones.
        if (st == SORNAK_STATUS_ABORTED) return finish(st);
        if (st != SORNAK_STATUS_OK) {
            // Any other failure discards the windows already decoded, so the caller does not take
            // a part for the whole.
            s_.clear_result();
            return st;
        }
    }
    return finish(SORNAK_STATUS_OK);
}

}  // namespace

sornak_status run(sornak_session * session, const float * samples, int count, const sornak_run_params * params) {
    if (!session || !samples || count < 1 || !params) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The casts reject a session or a model of another architecture, which would otherwise be read
    // with the wrong layout.
    auto * s = dynamic_cast<WhisperSession *>(session);
    const auto * m = s ? dynamic_cast<const WhisperModel *>(s->model) : nullptr;
    if (!m || m->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    // An abort already requested returns before any work, with the session's earlier result still
    // in place.
    if (s->abort_requested()) return SORNAK_STATUS_ABORTED;
    // A new object per call gives each run fresh positions, histories and flags.
    return WindowRun(*s, *m, *params).run(samples, count);
}

}  // namespace sornak::whisper
