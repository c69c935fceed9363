// Pieces of the cohere_asr runs shared by the single-utterance and batched paths.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere/model.h"
#include "core/clock.h"

namespace sornak::cohere {

inline constexpr size_t kEncoderContextBytes = size_t{8} << 20;
inline constexpr int kSchedulerNodes = 16384;

// Frees the session's per-run context, forgets the encoder output that lived in it, and makes a
// new one of `bytes` without data; false when it cannot be made.
bool new_compute_ctx(CohereSession & s, size_t bytes);

// Resets the scheduler and allocates the graph on it.
bool allocate(CohereSession & s, ggml_cgraph * graph, int site);

// The ten prompt ids for the language code ("en" when null); an empty list, with the missing
// piece in *missing, when a piece is not in the vocabulary.
std::vector<int32_t> build_prompt(const CohereModel & m, const char * language, std::string * missing);

// Self-attention positions of a session's cache: the file's decoder context (1024 when it has
// none), capped by the session's n_ctx when that is set.
int32_t cache_context(const CohereHParams & hp, int32_t session_n_ctx);

// Tokens to generate for T_enc encoder frames: twelve per second of audio, at least 512, at most
// what the cache leaves after the prompt.
int32_t generation_budget(const CohereModel & m, int t_enc, int32_t n_ctx);

// The smallest of 1024, 2048, … that holds the budget and the prompt, within the cache.
int32_t step_window(int32_t budget, int32_t n_ctx);

// One utterance's features (n_frames in the session's mel buffer) through the encoder into
// `host` (D × T_enc floats); *t_enc and *encode_us are set. Messages start with `who`; with
// `quiet` the builder's and the compute's failures are not logged here.
sornak_status encode_to_host(CohereSession & s, const CohereModel & m, const std::vector<float> & mel, int n_frames,
                             const char * who, std::vector<float> & host, int * t_enc, int64_t * encode_us);

// The reported text of a decoded one: one leading space, if present, removed.
std::string without_leading_space(const std::string & raw);

// The transcript of the tokens into a session's result or a batch entry: the decoded text as the
// raw text, without one leading space as the text and its one segment. Writes nothing for no
// tokens.
template <class Result>
void fill_result(Result & r, const CohereModel & m, const std::vector<int32_t> & tokens) {
    if (tokens.empty()) return;
    r.raw_text = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    r.text = without_leading_space(r.raw_text);
    SegmentEntry segment;
    segment.text = r.text;
    r.segments.push_back(std::move(segment));
    r.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    r.has_result = 1;
}

}  // namespace sornak::cohere
