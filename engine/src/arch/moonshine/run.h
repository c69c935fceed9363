// Pieces of the moonshine runs shared by the single-utterance and batched paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/moonshine/model.h"

namespace sornak::moonshine {

// Whether the decoder runs a graph per token (CPU-like back ends) rather than one reusable step
// graph; the batched run decodes serially on the same back ends.
bool decodes_per_token(const MoonshineModel & model);

// The messages of an encoder pass, which differ between the single and the batched run.
struct EncodeTexts {
    const char * context;     // compute context allocation failed
    const char * allocation;  // graph allocation failed
    const char * compute;     // compute failed; null: no message
};

// The samples through the encoder into the session's host copy (enc_host, t_enc); the compute
// time goes to *compute_us. Creates the session's scheduler when it has none. 4 when the graph
// cannot be built (the builder logged why), 7 for memory, 8 for the back end.
sornak_status encode_samples(MoonshineSession & s, const MoonshineModel & m, const float * pcm, int n_samples,
                             const EncodeTexts & texts, int64_t * compute_us);

// The batched run's shared decode, used on GPU back ends: utterances encoded one by one, decoded
// together over a batched cache with flash attention. Replaces the session's batch results.
sornak_status run_batch_shared(MoonshineSession & s, const MoonshineModel & m, const float * const * pcm,
                               const int * n_samples, int n_utterances);

}  // namespace sornak::moonshine

namespace sornak::moonshine {

// A transcript of the decoded tokens into a session's result or a batch entry: raw text, the text
// without its leading space, one segment without times. No tokens leave the result empty.
template <class Result>
void write_transcript(Result & r, const MoonshineModel & m, const std::vector<int32_t> & tokens) {
    if (tokens.empty()) return;
    r.raw_text = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    std::string text = r.raw_text;
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    SegmentEntry segment;
    segment.text = text;
    r.segments.push_back(std::move(segment));
    r.text = std::move(text);
    r.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    r.has_result = 1;
}

}  // namespace sornak::moonshine
