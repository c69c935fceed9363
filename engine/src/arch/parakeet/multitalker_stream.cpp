// The multi-talker run's default per-speaker decoder: the cache-aware chunk encoder walks the
// recording once, and in each chunk every speaker active near it steps its own stream (caches,
// predictor, tokens) on the session; each speaker's frames are mapped back to the recording's.
#include <ggml-backend.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/stream_encoder.h"
#include "arch/parakeet/utterance.h"
#include "core/clock.h"
#include "core/log.h"

namespace sornak::parakeet {

namespace {

// One speaker's stream, traded with the session's own state around each of its steps.
struct SpeakerStream {
    // The fields from here to decoder_ready change places with the session's in trade. Those below
    // stay with the stream and can be used while it is swapped in.
    ChunkEncoderState encoder;
    StreamState progress;
    LstmState lstm;
    int32_t last_token = -1;
    int32_t frame_offset = 0;
    int32_t decoder_ready = 0;
    std::vector<int32_t> frame_map;  // the recording's encoder frame of each frame decoded
    std::vector<float> activity;
    std::vector<float> background;
    // Set after the first step; until then the stream has no caches and its decoder has not been
    // reset.
    bool started = false;
};

// Exchanging is its own inverse, so a second call with the same pair puts both states back. State
// that a step carries over to the next chunk must be traded here, or speakers would overwrite each
// other's.
void trade(ParakeetSession & s, SpeakerStream & k) {
    s.chunk_encoder.swap_stream(k.encoder);
    std::swap(s.stream_progress, k.progress);
    std::swap(s.stream_state, k.lstm);
    std::swap(s.stream_last_token, k.last_token);
    std::swap(s.stream_frame_offset, k.frame_offset);
    std::swap(s.stream_decoder_ready, k.decoder_ready);
}

// The speaker's state is the session's while this lives.
class SwappedIn {
  public:
    SwappedIn(ParakeetSession & s, SpeakerStream & k) : s_(s), k_(k) { trade(s_, k_); }
    // Trading back in the destructor also covers the early breaks in the chunk loop. Copies are
    // forbidden because each copy's destructor would trade once more and leave the states crossed.
    ~SwappedIn() { trade(s_, k_); }
    SwappedIn(const SwappedIn &) = delete;
    SwappedIn & operator=(const SwappedIn &) = delete;

  private:
    ParakeetSession & s_;
    SpeakerStream & k_;
};

bool ref_background_compat() {
    // Read once per process; later changes to the variable have no effect.
    static const bool on = std::getenv("SORNAK_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return on;
}

// Mel columns [start, start + width) of n_mels rows of n_frames; columns before the recording's
// first are zeros, as in a live stream's first chunks.
void cut_columns(const std::vector<float> & mel, int n_mels, int n_frames, int start, int width,
                 std::vector<float> & out) {
    out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(width), 0.0f);
    // A negative start leaves that many zero columns in front: start -3 and width 10 copy mel
    // columns 0 to 6 into output columns 3 to 9. The caller must keep start + width within
    // n_frames.
    const int skip = std::max(0, -start);
    if (skip >= width) return;
    for (int r = 0; r < n_mels; ++r)
        std::copy_n(mel.begin() + static_cast<ptrdiff_t>(r) * n_frames + (start + skip), width - skip,
                    out.begin() + static_cast<ptrdiff_t>(r) * width + skip);
}

// Masked steering: columns whose encoder frame the speaker is silent in lose their features,
// and exact zeros are marked. Zero columns standing in for audio before the recording stay.
void mask_columns(std::vector<float> & window, int n_mels, int width, int start, int context, int first_frame, int v,
                  const std::vector<float> & activity) {
    const auto n_out = static_cast<int>(activity.size());
    for (int i = std::max(0, -start); i < width; ++i) {
        // With a context of 9, v = 8 and first_frame 4, columns 9 to 16 belong to encoder frame 4
        // and column 17 starts frame 5.
        const int x = first_frame + (i - context) / v;
        // Lookback columns count as silent. The test on i is needed because integer division
        // rounds towards zero and would give the nearest of them the activity of first_frame.
        const bool talking = i >= context && x < n_out && activity[static_cast<size_t>(x)] > kSpeakerActive;
        for (int r = 0; r < n_mels; ++r) {
            float & f = window[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(i)];
            // The zero test must come first: a feature silenced below has to stay 0, while one
            // that was already 0 gets the marker.
            if (f == 0.0f)
                f = kMaskedZero;
            else if (!talking)
                f = 0.0f;
        }
    }
}

}  // namespace

sornak_status chunk_geometry(const fastconformer::EncoderHparams & hp, ChunkGeometry * out) {
    if (hp.att_context_right < 0) {
        log_message(kLogError,
                    "parakeet multitalker: stt.parakeet.encoder.att_context_right (%d) is full attention, which has "
                    "no streaming chunk",
                    hp.att_context_right);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    // Worked out in 64 bits so that the products can be checked against the 32-bit limit before
    // they are narrowed. A right context of 3, v = 8 and one initial sampling frame give a chunk
    // of 4, 25 mel frames first and 32 later.
    const int64_t v = hp.subsampling_factor, chunk = int64_t{hp.att_context_right} + 1;
    const int64_t first = hp.sampling_frames_first + v * hp.att_context_right, later = v * chunk;
    if (first < 1 || later > INT32_MAX || first > INT32_MAX)
        return log_load_error("parakeet multitalker",
                              "stt.parakeet.encoder.att_context_right (%d) gives no streaming chunk (%lld mel frames "
                              "first, %lld later)",
                              hp.att_context_right, static_cast<long long>(first), static_cast<long long>(later));
    // Nothing is written to out before both checks have passed.
    out->v = hp.subsampling_factor;
    out->chunk = static_cast<int32_t>(chunk);
    out->first = static_cast<int32_t>(first);
    out->later = static_cast<int32_t>(later);
    out->lookback = hp.pre_encode_cache_size;
    out->drop = hp.drop_extra_pre_encoded;
    return SORNAK_STATUS_OK;
}

std::vector<float> reference_background(const SpeakerActivity & a, const std::vector<int32_t> & active, int32_t speaker,
                                        int32_t lo, int32_t hi, int32_t first_frame, int32_t n_k) {
    int32_t n_near = 0;
    for (int32_t other : active)
        if (a.active_in(other, lo, hi)) ++n_near;
    std::vector<float> bg(static_cast<size_t>(n_k), 0.0f);
    // The count picks the lowest slots, not the speakers who were counted. If slots 1 and 3 are
    // active and both talk nearby, slots 0 and 1 are used, so the background for speaker 1 comes
    // from slot 0 and slot 3 is left out.
    for (int32_t j = 0; j < std::min(n_near, a.n_speakers); ++j) {
        if (j == speaker) continue;
        for (int32_t f = 0; f < n_k; ++f)
            if (a.at(first_frame + f, j) > kSpeakerActive) bg[static_cast<size_t>(f)] = 1.0f;
    }
    return bg;
}

sornak_status decode_speakers_streaming(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int n_samples,
                                        const sornak_run_params & params, const SpeakerActivity & a,
                                        const std::vector<int32_t> & active, uint8_t mode,
                                        std::vector<SpeakerResult> & out, StageTimes & times) {
    const fastconformer::EncoderHparams & hp = m.hparams;
    int64_t t0 = now_us();
    std::vector<float> mel;
    int n_mels = 0, n_mel = 0;
    const int fst = m.frontend->compute(pcm, static_cast<size_t>(n_samples), mel, n_mels, n_mel, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "parakeet multitalker: MelFrontend::compute failed (%s)", sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    times.frontend_us += now_us() - t0;

    // Streams and active share their index: stream i belongs to speaker active[i].
    std::vector<SpeakerStream> streams(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        streams[i].activity = a.column(active[i]);
        streams[i].background = a.background(active, active[i]);
        streams[i].progress.params = params;
    }

    ChunkGeometry geo;
    if (const sornak_status st = chunk_geometry(hp, &geo); st != SORNAK_STATUS_OK) return st;
    const bool compat = mode == kSteerKernels && ref_background_compat();
    sornak_status st = SORNAK_STATUS_OK;
    std::vector<float> window, compat_bg;
    // The speaker whose graph was the last one allocated on the session's scheduler.
    int graph_owner = -1;
    t0 = now_us();
    // Here k is the first mel frame not yet consumed and j the chunk's number. With 25 frames
    // first and 32 later, the chunks cover 0–25, 25–57 and 57–89.
    for (int32_t k = 0, j = 0; st == SORNAK_STATUS_OK; ++j) {
        const bool first = j == 0;
        const int32_t end = std::min(k + (first ? geo.first : geo.later), n_mel);
        // Later chunks see some earlier mel frames again. The start is negative when the lookback
        // reaches before the recording, and cut_columns then fills in zeros.
        const int32_t start = first ? 0 : k - geo.lookback;
        const int32_t width = end - start, fresh = end - k;
        if (width < 1 || fresh < 1) break;
        const int32_t u = j * geo.chunk;
        // Drops to zero or below once the mel frames outlast the diarizer's output. Kernel
        // steering is then off for the chunk, which keeps the pointers below inside the activity
        // vectors.
        const int32_t n_k = std::min(a.n_frames - u, geo.chunk);
        const bool kernels = mode == kSteerKernels && n_k >= 1;
        // Covers the chunk before and this one, as kept_chunk_frames does, so a speaker's stream
        // runs on for one chunk after the speech ends.
        const int32_t lo = std::max((j - 1) * geo.chunk, 0), hi = std::min(a.n_frames, (j + 1) * geo.chunk);
        for (size_t i = 0; i < streams.size() && lo < hi; ++i) {
            SpeakerStream & stream = streams[i];
            // A skipped speaker's stream does not advance, so its frame count falls behind the
            // recording's; frame_map records where each decoded frame belongs.
            if (!a.active_in(active[i], lo, hi)) continue;
            cut_columns(mel, n_mels, n_mel, start, width, window);
            if (mode == kSteerMasked)
                mask_columns(window, n_mels, width, start, first ? 0 : geo.lookback, u, geo.v, stream.activity);
            const float * spk = kernels ? stream.activity.data() + u : nullptr;
            const float * bg = kernels ? stream.background.data() + u : nullptr;
            if (kernels && compat) {
                compat_bg = reference_background(a, active, active[i], lo, hi, u, n_k);
                bg = compat_bg.data();
            }

            // From here to the end of the iteration the session's stream fields are this
            // speaker's.
            const SwappedIn swapped(s, stream);
            // A graph kept from this speaker's earlier step cannot be reused once another
            // speaker's graph has been allocated on the shared scheduler. A speaker who steps
            // twice in a row keeps it.
            if (graph_owner != static_cast<int>(i)) s.chunk_encoder.drop_graph();
            // Caches are made at the speaker's first active chunk and zeroed, so the stream starts
            // without history however late it begins.
            if (!stream.started) {
                st = init_caches(s, m);
                if (st != SORNAK_STATUS_OK) break;
                ggml_backend_buffer_clear(s.chunk_encoder.cache_buffer, 0);
                reset_stream_decoder(s, m);
                s.stream_progress.left = hp.att_context_left;
                s.stream_progress.right = hp.att_context_right;
            }
            const int32_t before = s.stream_frame_offset;
            st = stream_step(s, m, window.data(), width, first ? 0 : geo.drop, fresh, spk, bg, kernels ? n_k : 0);
            graph_owner = static_cast<int>(i);
            // The growth of the offset is the number of frames this step decoded. With u = 8 and
            // four new frames, the map gains 8, 9, 10 and 11.
            if (st == SORNAK_STATUS_OK)
                for (int32_t f = 0; f < s.stream_frame_offset - before; ++f) stream.frame_map.push_back(u + f);
            stream.started = true;
            if (st != SORNAK_STATUS_OK) break;
        }
        // Computed from the chunk number, not from end, which may have been cut short at the
        // recording's last frame.
        k = geo.first + j * geo.later;
        if (k >= n_mel) break;
    }
    // The loop's decoding steps are counted as encode time too; decode time covers just the
    // assembly below.
    times.encode_us += now_us() - t0;

    t0 = now_us();
    sornak_run_params copy = params;
    copy.timestamps = SORNAK_TIMESTAMPS_AUTO;
    // After a failed step nothing is assembled, so out gains no partial results.
    for (size_t i = 0; i < streams.size() && st == SORNAK_STATUS_OK; ++i) {
        SpeakerStream & stream = streams[i];
        if (stream.progress.decoded.empty()) continue;
        const auto last = static_cast<int32_t>(stream.frame_map.size()) - 1;
        if (last < 0) continue;
        // Moves token frames to the recording before assembly, so no times need mapping
        // afterwards. With a map of 0, 1, 2, 3, 12, 13, a token at stream frame 5 moves to 13;
        // frames outside the map go to its nearest end.
        for (DecodedToken & d : stream.progress.decoded)
            d.frame = stream.frame_map[static_cast<size_t>(std::min(last, std::max(d.frame, 0)))];
        s.clear_result();
        s.decoded = std::move(stream.progress.decoded);
        assemble_result(s, m, &copy);
        out.push_back(take_speaker_result(s, active[i]));
    }
    times.decode_us += now_us() - t0;
    return st;
}

}  // namespace sornak::parakeet
