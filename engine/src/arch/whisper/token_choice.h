// How a whisper decoder's next token is chosen from its logits, the same in the single run and in
// the batched one: the suppressed ids, the timestamp rules over the attempt so far, then the first
// largest logit at temperature 0 or a draw at a higher one, with the token's log-probability.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "arch/whisper/session.h"

namespace sornak::whisper {

class WhisperModel;

// What a window's decoder is held to; fixed for a run.
struct TokenRules {
    const std::vector<int32_t> * suppress = nullptr;        // every step
    const std::vector<int32_t> * begin_suppress = nullptr;  // the first step only
    bool want_ts = false;
    int32_t no_ts = -1;
    int32_t ts_begin = 0;
    int32_t n_vocab = 0;
    int32_t eot = 0;
    int32_t max_initial = -1;
};

// The model's rules for a run with or without timestamps and the given limit on the first one.
TokenRules token_rules(const WhisperModel & model, bool want_ts, int32_t max_initial);

// Where the parts of the choice's time go; any may be null.
struct ChoiceTimers {
    PerfTimer * suppress = nullptr;
    PerfTimer * ts = nullptr;
    PerfTimer * sample = nullptr;
    PerfTimer * logprob = nullptr;
    PerfTimer * total = nullptr;
};

// Changes `row` (n_vocab logits) in place and returns the chosen id; its log-probability goes to
// *logprob. `tokens` are those the attempt recorded so far; `first` marks its first token.
int32_t choose_token(float * row, const TokenRules & rules, const std::vector<int32_t> & tokens, bool first, float T,
                     std::mt19937 & sampler, std::vector<double> & scratch, double * logprob,
                     const ChoiceTimers & timers = {});

}  // namespace sornak::whisper
