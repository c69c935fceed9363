/*
 * Decodes a batch of utterances as rows of one shared decoder and appends their results to the
 * session in input order. Rows that fit one window get their features in parallel, are encoded one
 * after another, and then advance in lockstep, one token per row and step, at each temperature
 * until their attempt is accepted. Because the rows share the decoder position, their start
 * sequences must have equal length. A row the shared path cannot handle is left unfinished and
 * goes through the single run at the end. Results reach the session only after the whole batch has
 * succeeded, so an abort or error on the way adds none.
 */
#include "arch/whisper/run_batch_decode.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "arch/whisper/passes.h"
#include "arch/whisper/run.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/run_batch_steps.h"
#include "arch/whisper/run_plan.h"
#include "arch/whisper/segments.h"
#include "arch/whisper/session.h"
#include "arch/whisper/token_choice.h"
#include "arch/whisper/token_rules.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/encdec_batch_run.h"

namespace sornak::whisper {
namespace {

// One utterance's place in the batch and its current temperature pass.
struct Row {
    bool finished = false;  // result stored
    bool serial = false;    // left to the single run
    bool active = false;    // in the shared decoder
    bool settled = false;   // no further temperature needed
    std::string language;   // detected code
    // Start tokens fed before sampling begins; the same length in every active row.
    std::vector<int32_t> sequence;
    // Seeded once per batch and not per temperature, so a retry continues the random sequence
    // instead of repeating it.
    std::mt19937 generator;
    UtteranceResult result;

    // Reset at the start of each pass. text_tokens is the part of tokens that counts as text,
    // without timestamps.
    std::vector<int32_t> tokens, text_tokens;
    double logprob_sum = 0.0;
    // Also counts the token that ended the row, which is not kept: five kept tokens and an
    // end-of-text give 6.
    int32_t n_sampled = 0;
    bool stopped = false, ended_on_eot = false, on_budget = false;
    int32_t next = 0;
    // Measured in the first pass and reused when later temperatures are judged.
    float no_speech = 0.0f;
};

// Good for one batch: run is called once, and the session, model, parameters and plan are held by
// reference or pointer, so they must outlive the object.
class BatchDecoder {
  public:
    BatchDecoder(WhisperSession & s, const WhisperModel & m, const sornak_run_params * p, const BatchPlan & plan, int n)
        : s_(s),
          m_(m),
          p_(p),
          plan_(plan),
          n_(n),
          rows_(static_cast<size_t>(n)),
          u_(static_cast<size_t>(n)),
          steps_(s, m, n) {}

    sornak_status run(const float * const * pcm, const int * n_samples);

  private:
    void features(const float * const * pcm, const int * n_samples);
    sornak_status prepare_utterance(int i);
    // The active utterances through the temperature ladder, each finalised when accepted (or left to
    // the single run), the rest with the last pass.
    sornak_status decode_together();
    sornak_status decode_pass_batched(size_t t, float T);
    void sample_batched_row(int r, bool first, float T);
    void finalize_utterance(int r, const std::vector<int32_t> & tokens, const std::vector<int32_t> & text_tokens,
                            bool on_budget);
    sornak_status finish_serially(const float * const * pcm, const int * n_samples);
    void report() const;

    WhisperSession & s_;
    const WhisperModel & m_;
    const sornak_run_params * p_;
    const BatchPlan & plan_;
    const int n_;
    std::vector<Row> rows_;
    std::vector<BatchUtterance> u_;  // features, then encoder outputs

    TokenRules rules_;
    int32_t n_vocab_ = 0, eot_ = 0, no_speech_id_ = -1, window_frames_ = 0, n_window_samples_ = 0;
    int t_max_ = 0, length_ = 0, n_batched_ = 0, n_serial_ = 0;
    // Index of the decoder start token in each sequence, which equals the prompt length.
    size_t sot_pos_ = 0;

    BatchSteps steps_;
    std::vector<int32_t> step_tokens_;
    std::vector<float> * logits_ = nullptr;  // the last step's, changed by sampling

    int64_t frontend_us_ = 0, encode_us_ = 0, decode_start_us_ = 0, decode_us_ = 0;
};

// Each task writes only to its own row and its own entry of u_, so the tasks need no lock. A
// failed front end just makes the row inactive; run then turns it over to the single run.
void BatchDecoder::features(const float * const * pcm, const int * n_samples) {
    const int threads = s_.run_threads();
    const int64_t start = now_us();
    parallel_for(n_, threads, [&](int i) {
        Row & row = rows_[static_cast<size_t>(i)];
        BatchUtterance & x = u_[static_cast<size_t>(i)];
        if (!row.active) return true;
        // Short utterances are padded with silence to a whole window, as the single run does.
        std::vector<float> padded(static_cast<size_t>(n_window_samples_), 0.0f);
        // Fits because run activates only rows with at most n_window_samples_ samples.
        std::copy(pcm[i], pcm[i] + n_samples[i], padded.begin());
        std::vector<float> bands;
        int n_mels = 0, n_frames = 0;
        const int rc = m_.frontend->compute(padded.data(), padded.size(), bands, n_mels, n_frames, 1, 0);
        // prepare_utterance passes exactly these dimensions to the encoder, so another shape must
        // not get through.
        if (rc != 0 || n_mels != m_.hparams.encoder_num_mel_bins || n_frames != window_frames_) {
            row.active = false;
            return true;
        }
        frame_major(bands, n_mels, n_frames, &x.mel);
        x.frames = n_frames;
        return true;
    });
    frontend_us_ = now_us() - start;
}

// Encodes one utterance and builds its start sequence. An encoder failure or a missing language
// moves only this row to the single run and still returns OK; an abort or a failed language
// detection ends the whole batch.
sornak_status BatchDecoder::prepare_utterance(int i) {
    Row & row = rows_[static_cast<size_t>(i)];
    BatchUtterance & x = u_[static_cast<size_t>(i)];
    if (s_.abort_requested()) return SORNAK_STATUS_ABORTED;
    const int64_t start = now_us();
    int t_enc = 0;
    const sornak_status st =
        run_encoder(s_, m_, x.mel.data(), m_.hparams.encoder_num_mel_bins, window_frames_, false, &t_enc);
    if (st != SORNAK_STATUS_OK || t_enc < 1) {
        row.active = false;
        row.serial = true;
        return SORNAK_STATUS_OK;
    }
    x.t_enc = t_enc;
    // The session has one encoder output, so it is copied out before the next utterance is
    // encoded. The byte count takes the tensor's elements to be floats.
    x.enc.resize(static_cast<size_t>(ggml_nelements(s_.enc_out.tensor)));
    ggml_backend_tensor_get(s_.enc_out.tensor, x.enc.data(), 0, x.enc.size() * sizeof(float));
    // An upper bound for the batch: it may come from a row that still leaves for the single run
    // below.
    t_max_ = std::max(t_max_, t_enc);
    encode_us_ += now_us() - start;

    // A language fixed by the plan wins; detection runs only when that token is negative. It comes
    // right after the encoder, while the session still holds this utterance's output.
    int32_t language = plan_.language_token;
    if (language < 0 && plan_.lang_detect && !m_.language_token_ids.empty()) {
        if (const sornak_status ls =
                detect_language(s_, m_, m_.hparams.decoder_start_token_id, t_enc, &language, &row.language);
            ls != SORNAK_STATUS_OK)
            return ls;
    }
    // Without a language token the sequence would contain a negative id.
    if (plan_.lang_detect && language < 0) {
        row.active = false;
        row.serial = true;
        return SORNAK_STATUS_OK;
    }
    // What gets appended depends on the plan alone, so the lengths agree between rows and only the
    // language token can differ. With a 4-token prompt, language detection and no timestamps the
    // length is 4 + 1 + 2 + 1 = 8.
    row.sequence = plan_.prompt;
    row.sequence.push_back(m_.hparams.decoder_start_token_id);
    if (plan_.lang_detect) {
        row.sequence.push_back(language);
        row.sequence.push_back(plan_.task_token);
    }
    if (!plan_.want_ts) row.sequence.push_back(m_.hparams.no_timestamps_token_id);
    return SORNAK_STATUS_OK;
}

// Picks one token for row r from its slice of the last downloaded logits, which starts at r *
// n_vocab_. Called only for rows that have not stopped, since it would otherwise add to a closed
// attempt.
void BatchDecoder::sample_batched_row(int r, bool first, float T) {
    Row & row = rows_[static_cast<size_t>(r)];
    float * logits = logits_->data() + static_cast<size_t>(r) * n_vocab_;
    double logprob = 0.0;
    const int32_t id = choose_token(logits, rules_, row.tokens, first, T, row.generator, s_.sampler_scratch, &logprob);
    // Summed before the stop checks, so the closing token enters the average that judge_attempt
    // works from.
    row.logprob_sum += logprob;
    row.n_sampled += 1;
    if (id == eot_) {
        // The end-of-text token is not stored in the row's tokens.
        row.stopped = row.ended_on_eot = true;
    } else if (static_cast<int>(row.tokens.size()) == kAttemptTokenBudget) {
        // As in the single run: the token past the budget counts in the average but is not kept.
        row.stopped = row.on_budget = true;
    } else {
        row.tokens.push_back(id);
        if (is_text_token(id, rules_.ts_begin, n_vocab_)) row.text_tokens.push_back(id);
        row.next = id;
    }
}

// Runs one temperature over the whole batch: the start sequences are fed position by position,
// then tokens are sampled until every row has stopped or the decoder is full. The attempts stay in
// the rows for the caller to judge.
sornak_status BatchDecoder::decode_pass_batched(size_t t, float T) {
    // Positions start from 0 again, so the start sequences are fed anew at each temperature.
    steps_.rewind();
    for (Row & row : rows_) {
        row.tokens.clear();
        row.text_tokens.clear();
        row.logprob_sum = 0.0;
        row.n_sampled = 0;
        row.ended_on_eot = row.on_budget = false;
        row.next = eot_;
        // Rows settled at an earlier temperature only ride along.
        row.stopped = !row.active || row.settled;
    }
    step_tokens_.assign(static_cast<size_t>(n_), eot_);
    for (int j = 0; j < length_; ++j) {
        if (s_.abort_requested()) return SORNAK_STATUS_ABORTED;
        if (const sornak_status st = steps_.prepare_batched_step(j); st != SORNAK_STATUS_OK) return st;
        for (int r = 0; r < n_; ++r) {
            const Row & row = rows_[static_cast<size_t>(r)];
            // An inactive row still occupies its slot in the step and gets a filler token; its
            // logits are not read.
            step_tokens_[static_cast<size_t>(r)] = row.active ? row.sequence[static_cast<size_t>(j)] : eot_;
        }
        if (const sornak_status st = steps_.run_batched_step(j, step_tokens_); st != SORNAK_STATUS_OK) return st;
        // The no-speech probability is read right after the decoder start token, with a 4-token
        // prompt at j = 4. One reading is enough because the input up to there is the same at each
        // temperature.
        if (t == 0 && static_cast<size_t>(j) == sot_pos_ && no_speech_id_ >= 0 && no_speech_id_ < n_vocab_) {
            logits_ = &steps_.download_logits();
            for (int r = 0; r < n_; ++r) {
                Row & row = rows_[static_cast<size_t>(r)];
                if (row.active)
                    row.no_speech =
                        token_probability(logits_->data() + static_cast<size_t>(r) * n_vocab_, n_vocab_, no_speech_id_);
            }
        }
    }
    // The logits after the last start token give the first sampled token.
    logits_ = &steps_.download_logits();
    for (int r = 0; r < n_; ++r)
        if (!rows_[static_cast<size_t>(r)].stopped) sample_batched_row(r, true, T);
    // k carries on the position count: after 8 start tokens the first sampled token is fed at
    // position 8.
    for (int k = length_;; ++k) {
        if (s_.abort_requested()) return SORNAK_STATUS_ABORTED;
        // Tested before the capacity, so rows that stopped by themselves on the last free position
        // are not reported as truncated.
        if (std::all_of(rows_.begin(), rows_.end(), [](const Row & row) { return row.stopped; })) break;
        if (k >= steps_.capacity()) {
            // No position is left to feed the pending token. The rows keep what they have and
            // count as out of budget.
            for (Row & row : rows_)
                if (!row.stopped) row.on_budget = true;
            break;
        }
        if (const sornak_status st = steps_.prepare_batched_step(k); st != SORNAK_STATUS_OK) return st;
        for (int r = 0; r < n_; ++r) {
            const Row & row = rows_[static_cast<size_t>(r)];
            // A stopped row has to keep stepping with the others; it is fed end-of-text and not
            // sampled again.
            step_tokens_[static_cast<size_t>(r)] = row.stopped ? eot_ : row.next;
        }
        if (const sornak_status st = steps_.run_batched_step(k, step_tokens_); st != SORNAK_STATUS_OK) return st;
        logits_ = &steps_.download_logits();
        for (int r = 0; r < n_; ++r)
            if (!rows_[static_cast<size_t>(r)].stopped) sample_batched_row(r, false, T);
    }
    return SORNAK_STATUS_OK;
}

// Turns an accepted attempt into the row's result, or hands the row to the single run. Either way
// it is settled, so later temperatures skip it.
void BatchDecoder::finalize_utterance(int r, const std::vector<int32_t> & tokens,
                                      const std::vector<int32_t> & text_tokens, bool on_budget) {
    Row & row = rows_[static_cast<size_t>(r)];
    row.settled = true;
    const SegmentSplit split =
        split_segments(tokens, m_.vocab, 0, window_frames_, plan_.want_ts, rules_.ts_begin, n_vocab_);
    // With a window of, say, 3000 frames, an advance of 2400 leaves for the single run, while 0 or
    // 3000 stays here.
    if (split.advance > 0 && split.advance < window_frames_) {
        // A segment cut off by the window end: the single run decodes its rest in a next window.
        row.serial = true;
        return;
    }
    UtteranceResult & res = row.result;
    res.text = trim_blanks(m_.vocab.decode(text_tokens.data(), static_cast<int32_t>(text_tokens.size())));
    if (plan_.want_ts) {
        res.segments = split.segments;
        res.timestamp_kind = SORNAK_TIMESTAMPS_SEGMENT;
    } else {
        // Without timestamps the whole text becomes one segment, whose time fields keep their
        // defaults.
        SegmentEntry whole;
        whole.text = res.text;
        res.segments.push_back(whole);
        res.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    }
    res.raw_text = timestamped_text(m_.vocab, tokens, rules_.ts_begin);
    res.language = row.language;
    res.has_result = 1;
    res.status = SORNAK_STATUS_OK;
    if (on_budget) {
        // Words past the budget are lost, as the single run reports it.
        res.status = SORNAK_STATUS_OUTPUT_TRUNCATED;
        log_message(kLogWarning,
                    "whisper run_batch: utterance %d output truncated — its decode reached the token budget before "
                    "end-of-text; transcript may be incomplete.",
                    r);
    }
    // Time spent on the batch is split evenly: 90 ms of front end over 3 rows is 30 ms each. The
    // divisor is the number of rows that entered the shared decoder.
    const int share = std::max(n_batched_, 1);
    res.frontend_us = frontend_us_ / share;
    res.encode_us = encode_us_ / share;
    row.finished = true;
}

// Takes the rows that are not finished yet through the single run, in input order. It goes by
// finished and not by serial. A failure stays in that utterance's status; only an abort ends the
// batch.
sornak_status BatchDecoder::finish_serially(const float * const * pcm, const int * n_samples) {
    for (int i = 0; i < n_; ++i) {
        Row & row = rows_[static_cast<size_t>(i)];
        if (row.finished) continue;
        if (s_.abort_requested()) return SORNAK_STATUS_ABORTED;
        // The session's result is reused for each run, so has_result below must not still reflect
        // the previous utterance.
        s_.clear_result_and_times();
        const sornak_status st = whisper::run(&s_, pcm[i], n_samples[i], p_);
        if (st == SORNAK_STATUS_ABORTED) return st;
        // A status other than OK can come with a transcript, as when the output was truncated; it
        // is kept along with that status.
        if (st == SORNAK_STATUS_OK || s_.has_result) {
            row.result = capture_batch_result(s_, st);
        } else {
            row.result = UtteranceResult{};
            row.result.status = st;
        }
        row.finished = true;
    }
    return SORNAK_STATUS_OK;
}

void BatchDecoder::report() const {
    log_message(kLogDebug,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n_, n_batched_, n_serial_, static_cast<int>(plan_.ladder.size()), plan_.want_ts ? 1 : 0, t_max_,
                steps_.window(), steps_.capacity(), length_, frontend_us_ / 1000.0, encode_us_ / 1000.0, n_batched_,
                decode_us_ / 1000.0);
}

// Climbs the temperature ladder with the rows that are still unsettled. Needs the encoder outputs
// in u_, t_max_, length_ and n_batched_ to be set by run first.
sornak_status BatchDecoder::decode_together() {
    decode_start_us_ = now_us();
    // Marks which entries carry an encoder output before the steps are opened on them.
    for (size_t i = 0; i < u_.size(); ++i) u_[i].ok = rows_[i].active;
    if (const sornak_status st = steps_.open(u_, t_max_, length_); st != SORNAK_STATUS_OK) return st;
    // Each row gets its own random sequence: with seed 7, row 2 uses 9.
    for (int r = 0; r < n_; ++r) rows_[static_cast<size_t>(r)].generator.seed(plan_.seed + static_cast<uint32_t>(r));
    const auto pending = [&] {
        return std::any_of(rows_.begin(), rows_.end(), [](const Row & row) { return row.active && !row.settled; });
    };
    // Stops early once no active row is waiting, so higher temperatures cost nothing when the
    // first attempts are accepted.
    for (size_t t = 0; t < plan_.ladder.size() && pending(); ++t) {
        if (const sornak_status st = decode_pass_batched(t, plan_.ladder[t]); st != SORNAK_STATUS_OK) return st;
        for (int r = 0; r < n_; ++r) {
            Row & row = rows_[static_cast<size_t>(r)];
            if (!row.active || row.settled) continue;
            const AttemptVerdict v = judge_attempt(row.tokens, row.ended_on_eot, eot_, row.logprob_sum, row.n_sampled,
                                                   row.no_speech, plan_.options, n_vocab_);
            // Silence is tested first and stores an empty transcript, whatever tokens the attempt
            // produced.
            if (v.silent)
                finalize_utterance(r, {}, {}, false);
            else if (v.accepted)
                finalize_utterance(r, row.tokens, row.text_tokens, row.on_budget);
        }
    }
    // No temperature satisfied these rows. They get the tokens of the last pass, as earlier
    // attempts were overwritten.
    for (int r = 0; r < n_; ++r) {
        Row & row = rows_[static_cast<size_t>(r)];
        if (row.active && !row.settled) finalize_utterance(r, row.tokens, row.text_tokens, row.on_budget);
    }
    decode_us_ = now_us() - decode_start_us_;
    // The total is known only now, after the results were stored. Rows handed to the single run
    // are not finished yet and get their result there.
    for (Row & row : rows_)
        if (row.active && row.finished) row.result.decode_us = decode_us_ / std::max(n_batched_, 1);
    return SORNAK_STATUS_OK;
}

// Sorts the utterances, then runs features, encoder, shared decoder and single runs in that order,
// each stage working on the row flags the previous one left.
sornak_status BatchDecoder::run(const float * const * pcm, const int * n_samples) {
    dump_init();
    const WhisperHparams & hp = m_.hparams;
    n_vocab_ = hp.decoder_vocab_size;
    eot_ = end_of_text(m_);
    // In Whisper's vocabulary the no-speech token comes directly before the no-timestamps token.
    // The id is range-checked before use.
    no_speech_id_ = hp.no_timestamps_token_id - 1;
    n_window_samples_ = hp.frontend_n_samples < 1 ? kDefaultWindowSamples : hp.frontend_n_samples;
    window_frames_ = hp.frontend_nb_max_frames < 1 ? kDefaultWindowFrames : hp.frontend_nb_max_frames;
    rules_ = token_rules(m_, plan_.want_ts, plan_.max_initial);
    sot_pos_ = plan_.prompt.size();

    for (int i = 0; i < n_; ++i) {
        Row & row = rows_[static_cast<size_t>(i)];
        // An unusable input gets its own status and is finished at once, so it does not fail the
        // others.
        if (!pcm[i] || n_samples[i] <= 0) {
            row.result.status = SORNAK_STATUS_INVALID_ARGUMENT;
            row.finished = true;
        } else if (n_samples[i] > n_window_samples_) {
            // The shared decoder covers one window per row; longer audio needs the single run's
            // further windows.
            row.serial = true;
        } else {
            row.active = true;
        }
    }
    features(pcm, n_samples);
    // Besides the long utterances this catches rows whose features failed.
    for (Row & row : rows_)
        if (!row.finished && !row.active) row.serial = true;
    for (int i = 0; i < n_; ++i) {
        if (!rows_[static_cast<size_t>(i)].active) continue;
        if (const sornak_status st = prepare_utterance(i); st != SORNAK_STATUS_OK) return st;
    }
    // Any active row can supply the length, because it is the same in all of them.
    const auto first = std::find_if(rows_.begin(), rows_.end(), [](const Row & row) { return row.active; });
    if (first != rows_.end()) length_ = static_cast<int>(first->sequence.size());
    n_batched_ =
        static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const Row & row) { return row.active; }));

    // The start sequence must leave room for at least one more position: with a maximum of 448, a
    // length of 447 passes and 448 does not.
    if (n_batched_ > 0 && t_max_ > 0 && length_ < hp.decoder_max_target_positions) {
        if (const sornak_status st = decode_together(); st != SORNAK_STATUS_OK) return st;
    } else {
        // Nothing for the shared decoder: every utterance as the single run would take it.
        for (Row & row : rows_)
            if (!row.finished) row.serial = true;
    }

    // Used for the report; finish_serially does not depend on it.
    n_serial_ = static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const Row & row) { return row.serial; }));
    if (const sornak_status st = finish_serially(pcm, n_samples); st != SORNAK_STATUS_OK) return st;
    if (env_truthy("SORNAK_PERF_DEBUG")) report();
    bool capped = false;
    // One result per utterance, in input order, including the failed ones. A single truncated
    // utterance sets the session's flag for the batch.
    for (Row & row : rows_) {
        capped = capped || row.result.status == SORNAK_STATUS_OUTPUT_TRUNCATED;
        s_.batch_results.push_back(std::move(row.result));
    }
    s_.truncated = capped ? 1 : 0;
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status decode_batch(WhisperSession & session, const WhisperModel & model, const float * const * pcm,
                           const int * n_samples, int n_utterances, const sornak_run_params * params,
                           const BatchPlan & plan) {
    return BatchDecoder(session, model, params, plan, n_utterances).run(pcm, n_samples);
}

}  // namespace sornak::whisper
