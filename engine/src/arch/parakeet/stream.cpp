// The stream hooks, their shared start and the commit; the cache-aware branches. The buffered
// branches are in buffered_stream.cpp.
#include "arch/parakeet/stream.h"

#include <ggml-backend.h>

#include <algorithm>
#include <string>

#include "arch/parakeet/result.h"
#include "arch/parakeet/stream_encoder.h"
#include "arch/parakeet/utterance.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::parakeet {

namespace {

// Both pointers are set or both are null, so callers need to test just the session.
struct Bound {
    ParakeetSession * session = nullptr;
    const ParakeetModel * model = nullptr;
};

// The session and its model, when the model has a compute back end (and, when asked, a front end).
Bound bind(sornak_session * base, bool need_frontend) {
    auto * s = dynamic_cast<ParakeetSession *>(base);
    // A null or foreign session gives a null model, so the one test below covers a wrong session,
    // a wrong model and a missing back end.
    const auto * m = s ? dynamic_cast<const ParakeetModel *>(s->model) : nullptr;
    if (!m || m->backends.backends.empty() || (need_frontend && !m->frontend)) return {};
    return {s, m};
}

// Without a callback a run cannot be aborted. A nonzero answer is also recorded in the session, so
// calling this has a side effect.
bool aborted(ParakeetSession & s) {
    if (!s.abort_callback || s.abort_callback(s.abort_user_data) == 0) return false;
    s.aborted = 1;
    return true;
}

void fill_update(const ParakeetSession & s, bool changed, sornak_stream_update * u) {
    if (!u) return;
    u->text_changed = changed ? 1 : 0;
    u->revision = s.stream.revision;
    u->received_ms = s.stream.received_us / 1000;
    u->covered_ms = s.stream.covered_us / 1000;
    // Divided after the subtraction, so it can differ by one from received_ms - covered_ms:
    // 1000500 and 999600 us give 1000 and 999 ms but a latency of 0.
    u->latency_ms = (s.stream.received_us - s.stream.covered_us) / 1000;
}

// After a feed: a commit when tokens were decoded since the last one (also those of a call that an
// abort or a failure cut short), and the new revision.
bool commit_feed(ParakeetSession & s, const ParakeetModel & m) {
    // `committed` is the length of `decoded` at the last commit, so equal sizes mean there is
    // nothing new.
    if (s.stream_progress.decoded.size() == s.stream_progress.committed) return false;
    stream_commit(s, m);
    s.stream.n_tokens_reported = static_cast<int32_t>(s.tokens.size());
    // A commit while streaming fills neither words nor segments.
    s.stream.n_segments_reported = s.stream.n_words_reported = 0;
    s.stream.revision += 1;
    return true;
}

// After a finish: everything received is covered.
void close_finish(ParakeetSession & s, sornak_stream_update * u) {
    // Set before fill_update, so the final update reports zero latency. The revision goes up even
    // if finishing added no text, and text_changed tells whether there is a result, not whether it
    // differs from the last one.
    s.stream.covered_us = s.stream.received_us;
    s.stream.n_tokens_reported = static_cast<int32_t>(s.tokens.size());
    s.stream.n_words_reported = static_cast<int32_t>(s.words.size());
    s.stream.n_segments_reported = static_cast<int32_t>(s.segments.size());
    s.stream.revision += 1;
    fill_update(s, s.has_result != 0, u);
}

// A failed step has moved the caches, the window or the decoder on without the frames counting as
// consumed: going on would decode audio twice.
sornak_status step_failed(ParakeetSession & s, sornak_status st) {
    // Once this is set, stream_feed and stream_finish refuse until a new stream_begin. An abort is
    // passed on without setting it.
    if (st != SORNAK_STATUS_ABORTED) s.stream_progress.broken = true;
    return st;
}

// Features of every pending sample; 1 (too few samples) is handed back for the caller to skip.
int pending_features(ParakeetSession & s, const ParakeetModel & m, int * n_frames) {
    StreamState & p = s.stream_progress;
    int n_mels = 0;
    *n_frames = 0;
    // Recomputes all of `pending` on each call, so column 0 of the features is the stream's frame
    // samples_dropped / hop, not frame 0.
    return m.frontend->compute(p.pending.data(), p.pending.size(), p.features, n_mels, *n_frames, s.run_threads(), 0);
}

// The encoder window ending `new_frames` past the consumed frames: n_mels rows of `window` frames,
// zero before the stream's start.
void cut_window(const StreamState & p, const fastconformer::EncoderHparams & hp, int64_t base, int n_frames, int window,
                int new_frames, std::vector<float> & out) {
    // Starts as zeros, and the columns skipped below keep them.
    out.assign(static_cast<size_t>(hp.num_mels) * static_cast<size_t>(window), 0.0f);
    // `base` is the stream's frame number of feature column 0. With window 25, new_frames 16 and
    // 16 frames consumed, first is 16 - 9 = 7, so the window covers frames 7 to 31; with base 5 it
    // starts at column 2.
    const int64_t first = p.mel_consumed - (window - new_frames);
    for (int j = 0; j < window; ++j) {
        const int64_t column = first + j - base;
        // Left at zero are frames before the stream's start, frames whose samples were already
        // dropped, and frames past the end of the features.
        if (first + j < 0 || column < 0 || column >= n_frames) continue;
        // Both buffers hold one mel band after another, but with different row lengths: `window`
        // in the output, n_frames in the features.
        for (int r = 0; r < hp.num_mels; ++r)
            out[static_cast<size_t>(r) * static_cast<size_t>(window) + static_cast<size_t>(j)] =
                p.features[static_cast<size_t>(r) * static_cast<size_t>(n_frames) + static_cast<size_t>(column)];
    }
}

sornak_status cache_aware_begin(ParakeetSession & s, const ParakeetModel & m, const sornak_stream_params * stream) {
    StreamState & p = s.stream_progress;
    const fastconformer::EncoderHparams & hp = m.hparams;
    int left = 0, right = 0;
    // Checked first, so a bad extension is refused before the caches are touched.
    if (const sornak_status st = check_stream_ext(m, stream, &left, &right)) return st;
    if (p.params.diarize == SORNAK_TOGGLE_ON && m.diarizer)
        log_message(kLogWarning,
                    "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                    "single-speaker (use sornak_run for multitalker)");
    if (const sornak_status st = init_caches(s, m)) return st;
    // The attention and convolution history of an earlier stream must not leak into this one, so
    // the buffer is zeroed and its frame count restarted.
    ggml_backend_buffer_clear(s.chunk_encoder.cache_buffer, 0);
    s.chunk_encoder.cached_frames = 0;
    p.mel_consumed = 0;
    p.samples_dropped = 0;
    reset_stream_decoder(s, m);

    const int sub = hp.subsampling_factor;
    // If the model gives no sizes, subsampling 8 leads to a cache of 9 and a later drop of (9 - 1)
    // / 8 + 1 = 2 encoder frames, which belong to the repeated context.
    const int cache = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : sub + 1;
    p.drop_later = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (cache - 1) / std::max(sub, 1) + 1;
    // The first window is made up of new frames alone, with no context before it, which is why
    // nothing is dropped from its output.
    p.new_first = p.window_first = (hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : sub) + sub * right;
    p.drop_first = 0;
    p.new_later = sub + sub * right;
    // Later windows put `cache` old frames in front of the new ones. With subsampling 8, right 1
    // and cache 9 that is 16 new frames in a window of 25.
    p.window_later = p.new_later + cache;
    p.right = right;
    p.left = left;
    p.first_chunk = true;
    s.chunk_encoder.chunk_counter = 0;
    return SORNAK_STATUS_OK;
}

sornak_status cache_aware_feed(ParakeetSession & s, const ParakeetModel & m, bool * changed) {
    StreamState & p = s.stream_progress;
    const fastconformer::EncoderHparams & hp = m.hparams;
    int n_frames = 0;
    const int fst = pending_features(s, m, &n_frames);
    // Too little audio for one frame is no error: the samples stay in `pending` and the next feed
    // tries again.
    if (fst == 1) return SORNAK_STATUS_OK;
    if (fst != SORNAK_STATUS_OK) return static_cast<sornak_status>(fst);
    const int hop = std::max(hp.hop_length, 1);
    // Exact, because samples are dropped below in whole hops.
    const int64_t base = p.samples_dropped / hop;
    // Half an FFT length in frames, rounded up: n_fft 512 and hop 160 give (256 + 159) / 160 = 2.
    // These last frames are held back because a centred FFT window there still reaches into audio
    // that has not arrived.
    const int64_t guard = (hp.n_fft / 2 + hop - 1) / hop;
    std::vector<float> window;
    for (;;) {
        // Asked between chunks, where the consumed frames and the decoder agree, so the stream can
        // go on afterwards. Tokens of chunks already done stay uncommitted until a later call.
        if (aborted(s)) return SORNAK_STATUS_ABORTED;
        const int new_frames = p.first_chunk ? p.new_first : p.new_later;
        const int w = p.first_chunk ? p.window_first : p.window_later;
        const int drop = p.first_chunk ? p.drop_first : p.drop_later;
        // With 160 frames available, 144 consumed, 16 new frames needed and a guard of 2, the 16
        // left are fewer than 18 and the loop ends.
        if (base + n_frames - p.mel_consumed < new_frames + guard) break;
        cut_window(p, hp, base, n_frames, w, new_frames, window);
        p.first_chunk = false;
        const int64_t t0 = now_us();
        // Nothing in this loop moves mel_consumed; the exit test above depends on stream_step
        // advancing it by new_frames.
        const sornak_status st = stream_step(s, m, window.data(), w, drop, new_frames, nullptr, nullptr, 0);
        s.encode_us += now_us() - t0;
        if (st != SORNAK_STATUS_OK) return step_failed(s, st);
    }
    *changed = commit_feed(s, m);

    // Only what the next chunk's pre-encode context still reaches stays pending.
    const int64_t keep = (p.mel_consumed - (p.window_later - p.new_later)) * hop - hp.n_fft / 2;
    if (keep > p.samples_dropped) {
        // Rounded down to whole hops so that the frame grid stays in place. With 160 frames
        // consumed, context 9, hop 160 and n_fft 512, keep is 151 * 160 - 256 = 23904 and cut is
        // 23840, or 149 hops: the next window starts at frame 151 and still has its FFT margin.
        const int64_t cut = (keep - p.samples_dropped) / hop * hop;
        if (cut > 0 && cut <= static_cast<int64_t>(p.pending.size())) {
            p.pending.erase(p.pending.begin(), p.pending.begin() + cut);
            p.samples_dropped += cut;
        }
    }
    // Counts frames that went through the encoder, so the guard frames and a part-filled chunk
    // show up as latency.
    s.stream.covered_us = samples_to_us(m, p.mel_consumed * hp.hop_length);
    return SORNAK_STATUS_OK;
}

sornak_status cache_aware_finish(ParakeetSession & s, const ParakeetModel & m) {
    StreamState & p = s.stream_progress;
    const fastconformer::EncoderHparams & hp = m.hparams;
    if (!p.pending.empty()) {
        int n_frames = 0;
        const int fst = pending_features(s, m, &n_frames);
        // Status 1 passes through: left_over becomes 0, no step runs, and the commit at the end is
        // still reached.
        if (fst > 1) return static_cast<sornak_status>(fst);
        const int64_t base = p.samples_dropped / std::max(hp.hop_length, 1);
        // The guard is not subtracted here, because no more audio will come and the last frames
        // are final.
        const int64_t left_over = fst == 0 ? base + n_frames - p.mel_consumed : 0;
        if (left_over > 0) {
            const int context = p.first_chunk ? p.window_first - p.new_first : p.window_later - p.new_later;
            const int drop = p.first_chunk ? p.drop_first : p.drop_later;
            // The last window is cut to what remains. It can be longer than a regular chunk, since
            // the held-back guard frames join it: 17 frames, say, where a chunk has 16 and the
            // guard is 2.
            const int e = static_cast<int>(left_over), w = context + e;
            std::vector<float> window;
            cut_window(p, hp, base, n_frames, w, e, window);
            p.first_chunk = false;
            const int64_t t0 = now_us();
            const sornak_status st = stream_step(s, m, window.data(), w, drop, e, nullptr, nullptr, 0);
            s.encode_us += now_us() - t0;
            if (st != SORNAK_STATUS_OK) return step_failed(s, st);
        }
    }
    // Also commits when no result exists yet, so a stream that decoded nothing still ends with its
    // result fields set.
    if (p.decoded.size() != p.committed || !s.has_result) stream_commit(s, m);
    return SORNAK_STATUS_OK;
}

}  // namespace

int64_t samples_to_us(const ParakeetModel & model, int64_t samples) {
    const int rate = model.hparams.sample_rate;
    // Multiplies first to keep the fraction: 8000 samples at 16000 Hz give 500000 us. A rate of
    // zero or less gives 0 instead of dividing by it.
    return rate > 0 ? samples * 1000000 / rate : 0;
}

sornak_status check_stream_ext(const ParakeetModel & m, const sornak_stream_params * stream, int * left, int * right) {
    const auto * ext = static_cast<const sornak_parakeet_stream_ext *>(stream ? stream->ext : nullptr);
    // The fields of `ext` are read only after this check of tag and size has passed.
    const sornak_status st = sornak_ext_check(reinterpret_cast<const sornak_ext_header *>(ext), SORNAK_EXT_TAG_PKST,
                                              sizeof(sornak_parakeet_stream_ext));
    if (st != SORNAK_STATUS_OK) return st;
    const fastconformer::EncoderHparams & hp = m.hparams;
    if (!ext || ext->att_context_right == -1) {
        *left = hp.att_context_left;
        *right = hp.att_context_right;
        return SORNAK_STATUS_OK;
    }
    const int requested = ext->att_context_right;
    if (requested < -1) {
        log_message(kLogError,
                    "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                    "from the model's training menu",
                    requested);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    // The left context is not the caller's choice: it comes with the menu entry that has the
    // requested right context, and the first match wins.
    for (const auto & [l, r] : hp.att_context_menu)
        if (r == requested) {
            *left = l;
            *right = requested;
            return SORNAK_STATUS_OK;
        }
    std::string available;
    for (const auto & entry : hp.att_context_menu) available += std::to_string(entry.second) + " ";
    log_message(kLogError, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
                requested, available.c_str());
    return SORNAK_STATUS_INVALID_ARGUMENT;
}

// Rebuilds the token list and texts from every token decoded since the stream began instead of
// appending. The text is decoded from the whole id list at once, so pieces that depend on their
// neighbours come out right, at a cost that grows with the stream.
void stream_commit(ParakeetSession & s, const ParakeetModel & m) {
    StreamState & p = s.stream_progress;
    // Set even when nothing was decoded, so commit_feed sees no work until more tokens arrive.
    p.committed = p.decoded.size();
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    if (p.decoded.empty()) {
        s.has_result = 0;
        s.timestamp_kind = 0;
        return;
    }
    const fastconformer::EncoderHparams & hp = m.hparams;
    const double frame_ms = encoder_frame_ms(hp.subsampling_factor, hp.hop_length, hp.sample_rate);
    const int64_t received_ms = s.stream.received_us / 1000;
    std::vector<int32_t> kept, all;
    for (const DecodedToken & d : p.decoded) {
        all.push_back(d.id);
        if (!p.params.keep_special_tokens && is_hidden_token(m.vocab, d.id)) continue;
        TokenEntry t;
        t.id = d.id;
        t.text = m.vocab.decode(&d.id, 1);
        t.confidence = d.confidence;
        t.t0_ms = std::llround(frame_ms * d.frame);
        t.t1_ms = std::llround(frame_ms * (static_cast<double>(d.frame) + d.duration));
        t.segment = 0;
        // No words are built while streaming, so the token points at none.
        t.word = -1;
        // Keeps times within the audio received so far. The end is clamped first and the start
        // against it, so start stays at or before end: with 1000 ms received, 960 to 1040 becomes
        // 960 to 1000, and 1040 to 1120 becomes 1000 to 1000.
        if (p.buffered) {
            t.t1_ms = std::min(t.t1_ms, received_ms);
            t.t0_ms = std::min(t.t0_ms, t.t1_ms);
        }
        s.tokens.push_back(std::move(t));
        kept.push_back(d.id);
    }
    s.text = m.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
    normalize_spaces(s.text);
    s.raw_text = m.vocab.decode(all.data(), static_cast<int32_t>(all.size()));
    // Set even if all decoded tokens were hidden; the token list and text are then empty, but
    // raw_text is not.
    s.has_result = 1;
    s.timestamp_kind = SORNAK_TIMESTAMPS_TOKEN;
}

sornak_status stream_validate(sornak_session * base, const sornak_run_params *, const sornak_stream_params * stream) {
    const Bound b = bind(base, false);
    if (!b.session) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Receive the contexts the checks work out and are then thrown away: this hook answers whether
    // a stream could start and changes nothing in the session's stream state.
    int left = 0, chunk = 0, right = 0;
    switch (b.model->hparams.att_context_style) {
        case fastconformer::kAttChunkedLimited:
            return check_stream_ext(*b.model, stream, &left, &right);
        case fastconformer::kAttChunkedLimitedWithRc:
            return check_buffered_ext(*b.model, stream, &left, &chunk, &right);
        default:
            return SORNAK_STATUS_NOT_IMPLEMENTED;
    }
}

sornak_status stream_begin(sornak_session * base, const sornak_run_params * params,
                           const sornak_stream_params * stream) {
    const Bound b = bind(base, false);
    if (!b.session) return SORNAK_STATUS_INVALID_ARGUMENT;
    ParakeetSession & s = *b.session;
    const ParakeetModel & m = *b.model;
    dump_init();
    const fastconformer::AttContextStyle style = m.hparams.att_context_style;
    if (style != fastconformer::kAttChunkedLimited && style != fastconformer::kAttChunkedLimitedWithRc)
        return SORNAK_STATUS_NOT_IMPLEMENTED;
    StreamState & p = s.stream_progress;
    p.samples_received = 0;
    // Stays false until the branch's own start succeeds, so a failed start leaves a stream that
    // refuses feeds.
    p.begun = false;
    p.broken = false;
    p.pending.clear();
    p.decoded.clear();
    p.committed = 0;
    if (params) {
        p.params = *params;
    } else {
        sornak_run_params_init(&p.params);
    }
    // The params are kept for the whole stream, so the language text is copied and the pointer
    // moved to the copy; the caller's string may be gone by the next feed. A null language stays
    // null and is not turned into an empty string.
    p.language = p.params.language ? p.params.language : "";
    if (p.params.language) p.params.language = p.language.c_str();

    p.buffered = style == fastconformer::kAttChunkedLimitedWithRc;
    const sornak_status st = p.buffered ? buffered_begin(s, m, stream) : cache_aware_begin(s, m, stream);
    p.begun = st == SORNAK_STATUS_OK;
    return st;
}

sornak_status stream_feed(sornak_session * base, const float * pcm, int n_samples, sornak_stream_update * update) {
    auto * session = dynamic_cast<ParakeetSession *>(base);
    // A null buffer is accepted with zero samples; such a call adds no audio but still runs the
    // feed.
    if (!session || n_samples < 0 || (n_samples > 0 && !pcm)) return SORNAK_STATUS_INVALID_ARGUMENT;
    ParakeetSession & s = *session;
    // An abort here comes before the block is stored, so the caller can feed it again. An abort
    // further down comes after the block joined `pending`, and feeding it again would repeat
    // audio.
    if (aborted(s)) return SORNAK_STATUS_ABORTED;
    StreamState & p = s.stream_progress;
    const Bound b = bind(base, true);
    if (!b.session || !p.begun || p.broken) return SORNAK_STATUS_INVALID_ARGUMENT;
    const ParakeetModel & m = *b.model;
    p.pending.insert(p.pending.end(), pcm, pcm + n_samples);
    p.samples_received += n_samples;
    // Derived from the running total, not added up per feed, so rounding does not drift.
    s.stream.received_us = samples_to_us(m, p.samples_received);

    bool changed = false;
    sornak_status st = SORNAK_STATUS_OK;
    if (p.buffered) {
        st = buffered_feed(s, m);
        // The cache-aware branch makes this commit itself, between its last chunk and the trimming
        // of `pending`.
        if (st == SORNAK_STATUS_OK) changed = commit_feed(s, m);
    } else {
        st = cache_aware_feed(s, m, &changed);
    }
    // On failure the caller's update struct is left untouched.
    if (st != SORNAK_STATUS_OK) return st;
    fill_update(s, changed, update);
    return SORNAK_STATUS_OK;
}

sornak_status stream_finish(sornak_session * base, sornak_stream_update * update) {
    const Bound b = bind(base, true);
    if (!b.session) return SORNAK_STATUS_INVALID_ARGUMENT;
    ParakeetSession & s = *b.session;
    const StreamState & p = s.stream_progress;
    // Refuses a stream that did not start or that broke in a step, since its caches no longer
    // match the frames counted as consumed.
    if (!p.begun || p.broken) return SORNAK_STATUS_INVALID_ARGUMENT;
    const sornak_status st = p.buffered ? buffered_finish(s, *b.model) : cache_aware_finish(s, *b.model);
    if (st != SORNAK_STATUS_OK) return st;
    close_finish(s, update);
    return SORNAK_STATUS_OK;
}

void stream_reset(sornak_session * base) {
    auto * s = dynamic_cast<ParakeetSession *>(base);
    if (!s) return;
    // Drops audio not yet processed. The decoded tokens and their committed count stay until
    // stream_begin clears them.
    s->stream_progress.pending.clear();
    s->stream_progress.samples_received = 0;
}

}  // namespace sornak::parakeet
