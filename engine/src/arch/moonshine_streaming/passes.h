// The graph passes of a moonshine-streaming recognition: the encoder over a window of samples (and
// over long inputs in overlapping windows), the adapter, the cross keys and values of adapted
// frames, one decoder step and the greedy decode into the session result.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/moonshine_streaming/model.h"

namespace sornak::moonshine_streaming {

// The samples (a positive multiple of frame_len) through the encoder: T rows of encoder d_model
// floats into *rows. Adds the compute time to the session's encoder time.
sornak_status encode_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, const float * pcm,
                            int n_samples, bool dump, std::vector<float> * rows, int * T);

// The same for any length: inputs longer than one window (SORNAK_MOONSHINE_STREAMING_ENC_WINDOW
// frames, 1024 by default) are encoded in windows with the layers' left and right context.
sornak_status encode_windowed(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, const float * pcm,
                              int n_samples, bool dump, std::vector<float> * rows, int * T);

// T encoder rows plus the positions first … first + T − 1, projected to the decoder's width.
sornak_status run_adapter(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                          const std::vector<float> & rows, int T, int first, bool dump, std::vector<float> * adapted);

// The cross keys and values of T adapted frames into the session's caches (made to fit first).
sornak_status fill_cross_kv(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                            const std::vector<float> & adapted, int T);

// Greedy decoding over the caches' T cross rows into the session result; the first step reads
// the full log-probabilities when `full_first`. Messages at level 4 for a stream, else 2.
sornak_status decode_greedy(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int T, bool full_first,
                            bool stream);

// A transcript of decoded ids into a session's result or a batch entry: raw text, the text
// without its leading space, one token record per id and one segment over them. No ids leave the
// result empty.
template <class Result>
void write_transcript(Result & r, const MoonshineStreamingModel & m, const std::vector<int32_t> & ids) {
    if (ids.empty()) return;
    r.raw_text = m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    std::string text = r.raw_text;
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    for (const int32_t id : ids) {
        TokenEntry t;
        t.id = id;
        t.text = m.vocab.decode(&id, 1);
        r.tokens.push_back(std::move(t));
    }
    SegmentEntry segment;
    segment.text = text;
    segment.n_tokens = static_cast<int32_t>(ids.size());
    r.segments.push_back(std::move(segment));
    r.text = std::move(text);
    r.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    r.has_result = 1;
}

// The batch of GPU back ends: utterances encoded and adapted one by one, decoded together.
// Replaces the session's batch results.
sornak_status run_batch_shared(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                               const float * const * pcm, const int * n_samples, int n_utterances);

// The window of SORNAK_MOONSHINE_STREAMING_ENC_WINDOW (read now): a decimal number from its start
// of 1 … 1048576, else 1024.
int encoder_window_frames();

}  // namespace sornak::moonshine_streaming
