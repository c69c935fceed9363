/*
 * Transcribes a recording once per speaker and merges the results into one. run_multitalker
 * computes the diarizer's features, runs its streaming forward, picks the slots that are ever
 * active and hands them to the offline or the streaming decoder. Each speaker's pass writes to the
 * same session, so its result is moved out before the next pass and merged back, ordered by start
 * time, at the end. The activity view borrows the probabilities held in the session's diarizer
 * stream, which must stay unchanged until the speaker segments are built from them.
 */
#include "arch/parakeet/multitalker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "arch/parakeet/result.h"
#include "arch/parakeet/runs.h"
#include "arch/parakeet/utterance.h"
#include "arch/sortformer/embedded_diarizer.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::parakeet {

namespace {

constexpr size_t kDiarizerSchedulerNodes = 8192;
// Memory sizes of the diarizer's FIFO, speaker cache and cache update in a multi-talker run.
constexpr int32_t kDiarizerMemory = 188;

// The diarizer walks the recording in the recognizer's own streaming chunks.
sornak_status diarizer_settings(const ParakeetModel & m, sortformer::StreamSettings * out) {
    ChunkGeometry geo;
    if (const sornak_status st = chunk_geometry(m.hparams, &geo); st != SORNAK_STATUS_OK) return st;
    sortformer::StreamSettings & s = *out;
    // This assignment replaces the whole struct, so the overrides below must come after it.
    s = sortformer::stream_settings(m.diarizer->hparams, 0);
    s.chunk_len = geo.chunk;
    s.lc = 0;
    s.rc = 0;
    s.fifo_len = kDiarizerMemory;
    s.spkcache_len = kDiarizerMemory;
    s.update_period = kDiarizerMemory;
    // Taking the recognizer's chunk sizes makes the diarizer's output frames line up with the
    // recognizer's encoder frames, so a probability can steer the frame of the same index.
    s.first_chunk_frames = geo.first;
    s.lookback_frames = geo.lookback;
    s.drop_frames = geo.drop;
    return SORNAK_STATUS_OK;
}

uint8_t steering_mode() {
    const char * mode = std::getenv("SORNAK_MULTITALKER_MODE");
    // Only the exact value "masked" selects masking; an unset or different value means kernels.
    // The variable is read anew for each run.
    return mode && std::strcmp(mode, "masked") == 0 ? kSteerMasked : kSteerKernels;
}

int64_t kept_time(int64_t t, int32_t f, const std::vector<int32_t> & kept, bool end) {
    const int64_t last = static_cast<int64_t>(kept.size()) - 1;
    int64_t index = 0;
    // An end is exclusive, so it is looked up by its last millisecond and mapped to the end of
    // that frame. With f = 80 and kept frames 10, 11, 20, a start of 160 maps to frame 20 and 1600
    // ms, while an end of 160 stays with frame 11 and gives 960 ms. Without the minus one, that
    // end would jump over the removed stretch.
    if (f > 0) index = end ? (t < 2 ? 0 : (t - 1) / f) : std::max<int64_t>(t, 0) / f;
    // Times past the kept frames fall on the last one. The list must not be empty here, which
    // map_kept_times checks first.
    const int64_t frame = kept[static_cast<size_t>(std::min(last, index))];
    return int64_t{f} * (end ? frame + 1 : frame);
}

}  // namespace

bool SpeakerActivity::active_in(int32_t speaker, int32_t begin, int32_t end) const {
    // The bounds are clamped, so callers may ask for the chunk before the first. An empty range is
    // inactive, and a probability of exactly the threshold does not count.
    for (int32_t f = std::max(begin, 0); f < std::min(end, n_frames); ++f)
        if (at(f, speaker) > kSpeakerActive) return true;
    return false;
}

std::vector<float> SpeakerActivity::column(int32_t speaker) const {
    std::vector<float> out(static_cast<size_t>(n_frames));
    for (int32_t f = 0; f < n_frames; ++f) out[static_cast<size_t>(f)] = at(f, speaker);
    return out;
}

std::vector<float> SpeakerActivity::background(const std::vector<int32_t> & active, int32_t speaker) const {
    std::vector<float> out(static_cast<size_t>(n_frames), 0.0f);
    // The result is a flag, not a sum: two other speakers talking at once still give 1. Slots
    // missing from the active list are ignored.
    for (int32_t f = 0; f < n_frames; ++f)
        for (int32_t other : active)
            if (other != speaker && at(f, other) > kSpeakerActive) out[static_cast<size_t>(f)] = 1.0f;
    return out;
}

std::vector<int32_t> kept_chunk_frames(const SpeakerActivity & a, int32_t speaker, int32_t chunk_len) {
    std::vector<int32_t> kept;
    if (chunk_len < 1) return kept;
    // Rounds up so that a partial last chunk counts: 10 frames in chunks of 4 make 3 chunks.
    const int32_t n_chunks = (a.n_frames + chunk_len - 1) / chunk_len;
    for (int32_t c = 0; c < n_chunks; ++c) {
        const int32_t end = std::min(a.n_frames, (c + 1) * chunk_len);
        // The range starts one chunk early, so a chunk right after speech is kept too. With 10
        // frames, chunks of 4 and speech in frame 5 alone, chunk 0 is skipped and frames 4 to 9
        // are kept.
        if (!a.active_in(speaker, (c - 1) * chunk_len, end)) continue;
        for (int32_t f = c * chunk_len; f < end; ++f) kept.push_back(f);
        // This entry equals n_frames, one past the activity's last row, so it must not be used to
        // index the probabilities.
        if (c == n_chunks - 1) kept.push_back(end);
    }
    return kept;
}

void map_kept_times(SpeakerResult & r, int32_t f, const std::vector<int32_t> & kept) {
    // Masked steering removes no frames and leaves the list empty; its times are already on the
    // recording's clock. With kept frames the mapping must run once, since a second run would
    // treat recording times as kept times.
    if (kept.empty()) return;
    const auto map = [&](auto & e) {
        const int64_t t0 = kept_time(e.t0_ms, f, kept, false);
        e.t1_ms = kept_time(e.t1_ms, f, kept, true);
        e.t0_ms = t0;
    };
    for (TokenEntry & t : r.tokens) map(t);
    for (WordEntry & w : r.words) map(w);
    for (SegmentEntry & g : r.segments) map(g);
}

SpeakerResult take_speaker_result(sornak_session & s, int32_t speaker) {
    SpeakerResult r;
    r.speaker = speaker;
    r.tokens = std::move(s.tokens);
    r.words = std::move(s.words);
    r.segments = std::move(s.segments);
    r.text = std::move(s.text);
    r.raw_text = std::move(s.raw_text);
    // A moved-from vector or string holds an unspecified value, so each is cleared to leave the
    // session surely empty for the next speaker.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    return r;
}

void merge_speaker_results(sornak_session & s, const std::vector<SpeakerResult> & results) {
    struct Piece {
        const SpeakerResult * result;
        size_t segment;
    };
    // Pieces point into the results, which stay untouched while their entries are copied into the
    // session.
    std::vector<Piece> pieces;
    for (const SpeakerResult & r : results)
        for (size_t i = 0; i < r.segments.size(); ++i) pieces.push_back({&r, i});
    // A stable sort keeps segments with equal starts in the order of the results, so the merged
    // output does not vary from run to run.
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece & a, const Piece & b) {
        return a.result->segments[a.segment].t0_ms < b.result->segments[b.segment].t0_ms;
    });
    for (const Piece & p : pieces) {
        const SpeakerResult & r = *p.result;
        const SegmentEntry & seg = r.segments[p.segment];
        // The sizes before this segment is appended become its new index and the bases for its
        // words and tokens.
        const auto index = static_cast<int32_t>(s.segments.size());
        const auto w_base = static_cast<int32_t>(s.words.size());
        const auto t_base = static_cast<int32_t>(s.tokens.size());
        for (int32_t i = 0; i < seg.n_tokens; ++i) {
            const size_t k = static_cast<size_t>(seg.first_token + i);
            // Stops at the end of the tokens if the segment claims more than there are; a negative
            // index turns into a huge size_t and stops here too.
            if (k >= r.tokens.size()) break;
            TokenEntry t = r.tokens[k];
            t.segment = index;
            // Rebases from the speaker's own numbering: in a segment whose first word was 5 and
            // now lands at 12, a token of word 6 gets 6 - 5 + 12 = 13.
            t.word = t.word - seg.first_word + w_base;
            s.tokens.push_back(std::move(t));
        }
        for (int32_t i = 0; i < seg.n_words; ++i) {
            const size_t k = static_cast<size_t>(seg.first_word + i);
            if (k >= r.words.size()) break;
            WordEntry w = r.words[k];
            w.segment = index;
            w.first_token = w.first_token - seg.first_token + t_base;
            s.words.push_back(std::move(w));
        }
        SegmentEntry out = seg;
        out.first_word = w_base;
        out.first_token = t_base;
        out.speaker = r.speaker + 1;
        s.segments.push_back(std::move(out));
        append_text(s.text, seg.text);
        // Raw text belongs to the whole speaker, not to a segment, so it is added once, with the
        // speaker's segment 0.
        if (p.segment == 0) append_text(s.raw_text, r.raw_text);
    }
}

sornak_status decode_speakers_offline(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int n_samples,
                                      const sornak_run_params & params, const SpeakerActivity & a,
                                      const std::vector<int32_t> & active, uint8_t mode,
                                      std::vector<SpeakerResult> & out, StageTimes & times) {
    // Matches the chunk of chunk_geometry: a right context of 3 gives chunks of 4 frames.
    const int32_t chunk_len = m.hparams.att_context_right + 1;
    const auto frame_ms = static_cast<int32_t>(m.diarizer ? sortformer::frame_ms(m.diarizer->hparams) : 0.0);
    sornak_run_params copy = params;
    // The caller's granularity is held back here; run_multitalker trims to it after the merge,
    // which needs the start times.
    copy.timestamps = SORNAK_TIMESTAMPS_AUTO;
    for (int32_t speaker : active) {
        SpeakerSupervision sup;
        sup.mode = mode;
        sup.threshold = kSpeakerActive;
        sup.zero_value = kMaskedZero;
        sup.speaker_activity = a.column(speaker);
        sup.background_activity = a.background(active, speaker);
        if (mode == kSteerKernels) {
            // The list leaves out silent chunks, so the times of this pass count kept frames and
            // are mapped back once its result has been taken.
            sup.keep_frames = kept_chunk_frames(a, speaker, chunk_len);
            if (sup.keep_frames.empty()) continue;
        }
        s.clear_result();
        // Each pass sizes its own scheduler to its graph; the diarizer's may be too small.
        free_run_graph(&s.run_sched, &s.run_ctx);
        char stage[32];
        std::snprintf(stage, sizeof(stage), "mt.spk%d", speaker);
        dump_push_stage(stage);
        const sornak_status st = run_utterance(s, m, pcm, n_samples, &copy, &sup);
        dump_pop_stage();
        if (st != SORNAK_STATUS_OK) return st;
        out.push_back(take_speaker_result(s, speaker));
        map_kept_times(out.back(), frame_ms, sup.keep_frames);
        times.frontend_us += s.frontend_us;
        times.encode_us += s.encode_us;
        times.decode_us += s.decode_us;
    }
    return SORNAK_STATUS_OK;
}

sornak_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int n_samples,
                              const sornak_run_params * params) {
    if (!params || !m.diarizer || !m.diarizer_frontend || !m.frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    const uint8_t mode = steering_mode();
    // Setting the variable to any value, even an empty one, selects the one-pass decoder.
    const bool offline = std::getenv("SORNAK_MULTITALKER_OFFLINE") != nullptr;

    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    const int fst =
        m.diarizer_frontend->compute(pcm, static_cast<size_t>(n_samples), mel, n_mels, n_frames, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "parakeet multitalker: diarizer MelFrontend::compute failed (%s)",
                    sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    if (const sornak_status st =
            s.ensure_run_scheduler(m.backends.backends, kDiarizerSchedulerNodes, "parakeet multitalker");
        st != SORNAK_STATUS_OK)
        return st;

    const sortformer::EmbeddedDiarizer & d = *m.diarizer;
    const sortformer::StreamModel diarizer{d.hparams, d.encoder, d.encoder_weights, d.head, m.backend_name.c_str()};
    sortformer::StreamSettings settings;
    sornak_status st = diarizer_settings(m, &settings);
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t t0 = now_us();
    dump_push_stage("mt.diar");
    st = sortformer::stream_forward(s.diarizer_stream, diarizer, s.run_sched, s.run_threads(), settings, mel.data(),
                                    n_mels, n_frames, &s);
    dump_pop_stage();
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t diarize_us = now_us() - t0;

    const int32_t factor = d.hparams.enc_subsampling_factor < 1 ? 8 : d.hparams.enc_subsampling_factor;
    const int32_t n_speakers = d.hparams.max_speakers;
    const sortformer::SpeakerCache & cache = s.diarizer_stream.cache;
    // The smaller count keeps reads inside the stored probabilities and leaves out output beyond
    // the recording's end. 1001 mel frames at a factor of 8 allow at most 126.
    const int32_t n_out = std::min((n_frames + factor - 1) / factor, cache.out_frames);
    const SpeakerActivity activity{cache.out_probs.data(), n_out, n_speakers};
    if (dump_enabled()) {
        const int64_t shape[2] = {n_out, n_speakers};
        dump_host_f32("mt.diar.probs", activity.probs, int64_t{n_out} * n_speakers, shape, 2, "diarize");
    }

    // Slots are gathered in ascending order, which becomes the order of the results and so decides
    // ties in the merge.
    std::vector<int32_t> active;
    for (int32_t speaker = 0; speaker < n_speakers; ++speaker)
        if (activity.active_in(speaker, 0, n_out)) active.push_back(speaker);
    // A recording in which nobody talks is a success with a result, not an error. The diarizer's
    // time is reported as encode time, as it is below.
    if (active.empty()) {
        s.frontend_us = 0;
        s.decode_us = 0;
        s.encode_us = diarize_us;
        s.timestamp_kind = 0;
        s.has_result = 1;
        return SORNAK_STATUS_OK;
    }

    std::vector<SpeakerResult> results;
    StageTimes times;
    st = offline ? decode_speakers_offline(s, m, pcm, n_samples, *params, activity, active, mode, results, times)
                 : decode_speakers_streaming(s, m, pcm, n_samples, *params, activity, active, mode, results, times);
    if (st != SORNAK_STATUS_OK) return st;

    // Clears what the last speaker's pass left, since the merge appends to the session and takes
    // its index bases from the current sizes.
    s.clear_result();
    merge_speaker_results(s, results);
    activity_to_speaker_segments(activity.probs, n_out, n_speakers, &s.speaker_segments,
                                 sortformer::frame_ms(d.hparams));
    // AUTO stands for the model's own timestamp granularity. Trimming comes last so that the merge
    // had full timing to work with.
    const int32_t g = params->timestamps == SORNAK_TIMESTAMPS_AUTO ? m.caps.timestamps : params->timestamps;
    trim_to_granularity(s, g);
    s.frontend_us = times.frontend_us;
    s.encode_us = times.encode_us + diarize_us;
    s.decode_us = times.decode_us;
    s.timestamp_kind = g;
    s.has_result = 1;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::parakeet
