// What happens between the decoder's logits and the chosen token: the timestamp rules that keep
// timestamp tokens well formed, greedy choice or temperature sampling with the token's
// log-probability, and the compression ratio by which the fallback spots a repeating decoder.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace sornak::whisper {

// Ids up to this are text unless they are timestamps, whatever the vocabulary.
inline constexpr int32_t kLastTextToken = 50256;

inline bool is_timestamp(int32_t id, int32_t ts_begin, int32_t n_vocab) { return id >= ts_begin && id < n_vocab; }
inline bool is_text_token(int32_t id, int32_t ts_begin, int32_t n_vocab) {
    return id >= 0 && id <= kLastTextToken && !is_timestamp(id, ts_begin, n_vocab);
}

// Suppresses (minus infinity) the ids that would break the timestamp grammar after `tokens`, the
// tokens of the current attempt. Nothing when want_ts is off. max_initial < 0: no limit on the
// first timestamp.
void apply_timestamp_rules(float * logits, const std::vector<int32_t> & tokens, bool want_ts, int32_t no_ts,
                           int32_t ts_begin, int32_t n_vocab, int32_t eot, int32_t max_initial);

struct GreedyChoice {
    int32_t id = 0;
    float logprob = 0.0f;  // minus infinity when no logit is finite
};

// The first largest logit and its log-softmax.
GreedyChoice greedy_token(const float * logits, int32_t n);

// A draw from softmax(logits / T) with two 32-bit outputs of the generator per draw; the first
// largest logit for T <= 0. `scratch` is grown to n and reused.
int32_t sample_token(const float * logits, int32_t n, std::mt19937 & sampler, std::vector<double> & scratch, float T);

// The log-softmax at `id` of the logits multiplied by T (1 when T <= 0); minus infinity for an id
// outside the row.
float token_logprob(const float * logits, int32_t n, int32_t id, float T);

// softmax(logits)[id], from the finite logits only; 0 when none is finite or id is outside the row.
float token_probability(const float * logits, int32_t n, int32_t id);

// The index into `candidates` of the largest logit among those ids inside the row, the first on
// ties; -1 when none is inside.
int32_t best_candidate(const float * logits, int32_t n, const std::vector<int32_t> & candidates);

// Packed bytes over zlib-compressed bytes of the ids; 0 for no ids or a compressor failure.
float compression_ratio(const std::vector<int32_t> & ids, int32_t n_vocab);

}  // namespace sornak::whisper
