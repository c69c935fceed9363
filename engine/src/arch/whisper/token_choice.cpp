/*
 * Picks one token from a row of logits and measures where the time goes. token_rules gathers the
 * model's ids and lists once, and choose_token applies them at each step: suppressed ids first,
 * then the timestamp rules, then the draw or the greedy pick. The row stays changed afterwards, so
 * a caller that needs the raw logits has to read them before.
 */
#include "arch/whisper/token_choice.h"

#include <limits>

#include "arch/whisper/model.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/token_rules.h"
#include "core/clock.h"

namespace sornak::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Adds the time since `since` to the timer, when there is one, and moves `since` to now.
void lap(PerfTimer * timer, int64_t & since) {
    const int64_t now = now_us();
    if (timer) {
        timer->us += now - since;
        ++timer->count;
    }
    // The mark moves even without a timer, so an unmeasured part is not charged to the next one.
    since = now;
}

void suppress(float * row, const std::vector<int32_t> * ids, int32_t n_vocab) {
    if (!ids) return;
    for (const int32_t id : *ids)
        if (id >= 0 && id < n_vocab) row[id] = kNegInf;
}

}  // namespace

TokenRules token_rules(const WhisperModel & model, bool want_ts, int32_t max_initial) {
    const WhisperHparams & hp = model.hparams;
    TokenRules r;
    // Both lists are pointers into the model's hyperparameters, so the rules must not outlive the
    // model.
    r.suppress = &hp.suppress_tokens;
    r.begin_suppress = &hp.begin_suppress_tokens;
    r.want_ts = want_ts;
    r.no_ts = hp.no_timestamps_token_id;
    r.ts_begin = r.no_ts + 1;
    r.n_vocab = hp.decoder_vocab_size;
    r.eot = end_of_text(model);
    r.max_initial = max_initial;
    return r;
}

int32_t choose_token(float * row, const TokenRules & rules, const std::vector<int32_t> & tokens, bool first, float T,
                     std::mt19937 & sampler, std::vector<double> & scratch, double * logprob,
                     const ChoiceTimers & timers) {
    const int64_t start = now_us();
    int64_t t = start;
    // Suppression comes before the timestamp rules because those weigh the remaining logits
    // against each other, and a banned id must not count there.
    suppress(row, rules.suppress, rules.n_vocab);
    if (first) suppress(row, rules.begin_suppress, rules.n_vocab);
    lap(timers.suppress, t);
    apply_timestamp_rules(row, tokens, rules.want_ts, rules.no_ts, rules.ts_begin, rules.n_vocab, rules.eot,
                          rules.max_initial);
    lap(timers.ts, t);
    int32_t id = 0;
    if (T > 0.0f) {
        id = sample_token(row, rules.n_vocab, sampler, scratch, T);
        lap(timers.sample, t);
        *logprob = token_logprob(row, rules.n_vocab, id, T);
    } else {
        // The greedy pick brings its log-probability along, so that work falls under the sample
        // timer and the logprob lap is close to nothing.
        const GreedyChoice c = greedy_token(row, rules.n_vocab);
        lap(timers.sample, t);
        id = c.id;
        *logprob = c.logprob;
    }
    lap(timers.logprob, t);
    int64_t since = start;
    lap(timers.total, since);
    return id;
}

}  // namespace sornak::whisper
