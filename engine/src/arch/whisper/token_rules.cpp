/*
 * Edits and reads rows of logits, using minus infinity as the mark of a banned id.
 * apply_timestamp_rules bans ids from the tokens so far, and the choosing functions then work on
 * what is left. Their probabilities share log_sum_exp, which skips values that are not finite, so
 * banned ids carry no weight. compression_ratio works on the finished ids instead of on logits.
 */
#include "arch/whisper/token_rules.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sornak::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Only the lower bound is clamped, so callers must keep end within the row; an empty or reversed
// range does nothing.
void suppress(float * logits, int64_t begin, int64_t end) {
    begin = std::max<int64_t>(begin, 0);
    if (begin < end) std::fill(logits + begin, logits + end, kNegInf);
}

// The first id of a largest logit; NaN never wins.
int32_t first_max(const float * logits, int32_t n) {
    // A comparison with NaN is false, so a NaN at the start would stay the best without the isnan
    // test.
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (logits[i] > logits[best] || std::isnan(logits[best])) best = i;
    return best;
}

// Log of the sum of exp(scale × l) over the finite products, and their largest value.
struct LogSumExp {
    double max = -std::numeric_limits<double>::infinity();
    double value = -std::numeric_limits<double>::infinity();  // minus infinity: nothing to sum
};

LogSumExp log_sum_exp(const float * logits, int64_t begin, int64_t end, double scale) {
    LogSumExp r;
    for (int64_t i = begin; i < end; ++i) {
        const double v = scale * logits[i];
        if (std::isfinite(v)) r.max = std::max(r.max, v);
    }
    if (!std::isfinite(r.max)) return r;
    double sum = 0.0;
    for (int64_t i = begin; i < end; ++i) {
        const double v = scale * logits[i];
        // Subtracting the largest value makes the biggest term exp(0) = 1. Two logits of 1000
        // would overflow exp directly, but this way they give 1000 + ln 2, about 1000.69.
        if (std::isfinite(v)) sum += std::exp(v - r.max);
    }
    if (sum > 0.0) r.value = r.max + std::log(sum);
    return r;
}

}  // namespace

void apply_timestamp_rules(float * logits, const std::vector<int32_t> & tokens, bool want_ts, int32_t no_ts,
                           int32_t ts_begin, int32_t n_vocab, int32_t eot, int32_t max_initial) {
    if (!want_ts) return;
    if (no_ts >= 0 && no_ts < n_vocab) logits[no_ts] = kNegInf;
    const auto ts = [&](int32_t id) { return is_timestamp(id, ts_begin, n_vocab); };
    const size_t n = tokens.size();
    const bool last_ts = n > 0 && ts(tokens[n - 1]);
    // A lone first token counts as if a timestamp stood before it, so the opening timestamp must
    // be followed by something other than another timestamp.
    const bool penult_ts = n < 2 || ts(tokens[n - 2]);
    const bool after_single = last_ts && !penult_ts;

    if (last_ts && penult_ts) suppress(logits, ts_begin, n_vocab);
    // After text and one timestamp, ids below eot are banned: the segment has just closed, so a
    // second timestamp may open the next one or eot may end the text.
    if (after_single) suppress(logits, 0, std::min(eot, n_vocab));

    for (size_t i = n; i-- > 0;) {
        if (!ts(tokens[i])) continue;
        // Timestamps never go back; only the one closing a segment may repeat the one before it.
        const int32_t bound = after_single ? tokens[i] : tokens[i] + 1;
        // With ts_begin 100, the tokens 100, 7, 150 ban 100 to 149 and let 150 repeat. After 100,
        // 7 the bound is 101, so the closing time must be later than the opening one.
        suppress(logits, ts_begin, std::min(bound, n_vocab));
        break;
    }

    if (n == 0) {
        suppress(logits, 0, std::min(ts_begin, n_vocab));
        // The 64-bit sum cannot overflow. With ts_begin 100 and max_initial 50, ids from 151 are
        // banned and 100 to 150 stay.
        if (max_initial >= 0 && int64_t{ts_begin} + max_initial + 1 < n_vocab)
            suppress(logits, int64_t{ts_begin} + max_initial + 1, n_vocab);
    }

    if (ts_begin < 1) return;
    const LogSumExp ts_mass = log_sum_exp(logits, ts_begin, n_vocab, 1.0);
    float best_text = kNegInf;
    for (int32_t i = 0; i < std::min(ts_begin, n_vocab); ++i)
        if (!std::isnan(logits[i])) best_text = std::max(best_text, logits[i]);
    // When the timestamps together are likelier than the best single id below them, one of them is
    // forced. Two timestamp logits of 2.0 sum to about 2.69 and beat a text logit of 2.5, though
    // neither would alone. If all timestamps are banned, their mass is minus infinity and text
    // stays open.
    if (ts_mass.value > best_text) suppress(logits, 0, std::min(ts_begin, n_vocab));
}

GreedyChoice greedy_token(const float * logits, int32_t n) {
    GreedyChoice r;
    if (n < 1) {
        r.logprob = kNegInf;
        return r;
    }
    r.id = first_max(logits, n);
    const LogSumExp lse = log_sum_exp(logits, 0, n, 1.0);
    r.logprob = std::isfinite(lse.value) ? static_cast<float>(logits[r.id] - lse.value) : kNegInf;
    return r;
}

int32_t sample_token(const float * logits, int32_t n, std::mt19937 & sampler, std::vector<double> & scratch, float T) {
    if (n < 2) return 0;
    if (T <= 0.0f) return first_max(logits, n);
    float m = kNegInf;
    for (int32_t i = 0; i < n; ++i)
        if (std::isfinite(logits[i])) m = std::max(m, logits[i]);
    if (!std::isfinite(m)) return 0;
    if (scratch.size() < static_cast<size_t>(n)) scratch.resize(static_cast<size_t>(n));
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Weights are relative to the largest logit, so none exceeds 1. Logits 3 and 1 at T = 0.5
        // give 1 and exp(-4), about 0.018.
        scratch[i] = std::isfinite(logits[i]) ? std::exp((double{logits[i]} - m) / T) : 0.0;
        sum += scratch[i];
    }
    if (!(sum > 0.0)) return first_max(logits, n);
    // Two 32-bit outputs make one 64-bit fraction, kept below 1 as the standard distribution does.
    const double a = sampler();
    // The second output forms the high half of the fraction, so the order of the two calls decides
    // the result for a given seed. The early returns above use up no generator output.
    const double b = sampler();
    const double u = std::min((a + b * 4294967296.0) * 0x1p-64, std::nextafter(1.0, 0.0));
    const double r = sum * u;
    double acc = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        acc += scratch[i];
        // With weights 1, 0.5, 0.5 and u = 0.6, r is 1.2 and the running sum passes it at id 1.
        // The strict comparison keeps an id of weight 0 from being picked here, even for r = 0.
        if (r < acc) return i;
    }
    return n - 1;
}

float token_logprob(const float * logits, int32_t n, int32_t id, float T) {
    if (id < 0 || id >= n) return kNegInf;
    const double scale = T > 0.0f ? T : 1.0;
    const LogSumExp lse = log_sum_exp(logits, 0, n, scale);
    if (!std::isfinite(lse.value)) return kNegInf;
    return static_cast<float>(scale * logits[id] - lse.value);
}

float token_probability(const float * logits, int32_t n, int32_t id) {
    if (id < 0 || id >= n) return 0.0f;
    const LogSumExp lse = log_sum_exp(logits, 0, n, 1.0);
    if (!std::isfinite(lse.value)) return 0.0f;
    return static_cast<float>(std::exp(double{logits[id]} - lse.value));
}

int32_t best_candidate(const float * logits, int32_t n, const std::vector<int32_t> & candidates) {
    int32_t best = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const int32_t id = candidates[i];
        if (id < 0 || id >= n) continue;
        // best is a position in candidates, not an id, hence the double lookup.
        if (best < 0 || logits[id] > logits[candidates[best]]) best = static_cast<int32_t>(i);
    }
    return best;
}

float compression_ratio(const std::vector<int32_t> & ids, int32_t n_vocab) {
    if (ids.empty()) return 0.0f;
    // Bytes needed per id: a vocabulary of 200 gives 1, one of 51865 gives 2.
    const size_t width = n_vocab < 2 ? 1 : static_cast<size_t>(std::floor(std::log2(double(n_vocab)) * 0.125)) + 1;
    std::vector<unsigned char> packed(ids.size() * width);
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto v = static_cast<uint32_t>(ids[i]);
        // Low byte first, so id 300 at width 2 becomes 44, 1. The k < 4 test keeps the shift below
        // the 32 bits of v.
        for (size_t k = 0; k < width; ++k) packed[i * width + k] = static_cast<unsigned char>(k < 4 ? v >> (8 * k) : 0);
    }
    uLongf out_size = compressBound(static_cast<uLong>(packed.size()));
    std::vector<unsigned char> out(out_size);
    // out_size goes in as the capacity and comes back as the compressed length, which the ratio
    // needs.
    if (compress(out.data(), &out_size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK || out_size == 0)
        return 0.0f;
    return static_cast<float>(double(packed.size()) / double(out_size));
}

}  // namespace sornak::whisper
