// The stream hooks: audio buffered as it arrives, encoded slice by slice once the encoder's right
// context exists, the new frames' cross keys and values kept on the host, and the transcript
// decoded again from the start every interval over all committed frames.
#include "arch/moonshine_streaming/stream.h"

#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "arch/moonshine_streaming/decoder_graphs.h"
#include "arch/moonshine_streaming/encoder_graph.h"
#include "arch/moonshine_streaming/passes.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::moonshine_streaming {
namespace {

// Used when the caller gives no extension or an interval of -1.
constexpr int kDefaultIntervalMs = 240;
// Extra frames encoded ahead of the left context and then discarded. Both trim_pcm and flush_slice
// count with this value; if they differed, a slice could start in audio that was already trimmed.
constexpr int kGuardFrames = 4;
constexpr size_t kProjContext = size_t{8} << 20;
constexpr size_t kCommitContext = size_t{8} << 20;
constexpr int kSiteProj = 31, kSiteCommit = 32;

sornak_status fail(sornak_status st, const char * text) {
    log_message(kLogError, "%s", text);
    return st;
}

// Writes *session only on success, so callers must test the returned model before they use the
// session.
const MoonshineStreamingModel * model_of(sornak_session * base, MoonshineStreamingSession ** session) {
    auto * s = dynamic_cast<MoonshineStreamingSession *>(base);
    const auto * m = s ? dynamic_cast<const MoonshineStreamingModel *>(s->model) : nullptr;
    if (!m || m->backends.backends.empty()) return nullptr;
    *session = s;
    return m;
}

// The cast does not look at the header, so check_extension has to pass before any field is read
// through this pointer.
const sornak_moonshine_streaming_stream_ext * extension(const sornak_stream_params * stream) {
    return stream ? static_cast<const sornak_moonshine_streaming_stream_ext *>(stream->ext) : nullptr;
}

sornak_status check_extension(const sornak_stream_params * stream) {
    const auto * ext = extension(stream);
    // The header check comes first because interval_ms may be read only once the tag and size are
    // known to fit.
    const sornak_status st = sornak_ext_check(reinterpret_cast<const sornak_ext_header *>(ext), SORNAK_EXT_TAG_MSST,
                                              sizeof(sornak_moonshine_streaming_stream_ext));
    if (st != SORNAK_STATUS_OK) return st;
    // An interval of -1 passes and later selects the default; -2 and below are refused. Without an
    // extension there is no interval to test.
    return ext && ext->interval_ms <= -2 ? SORNAK_STATUS_INVALID_ARGUMENT : SORNAK_STATUS_OK;
}

// The latency is taken from the microsecond values before rounding, so it can differ from the two
// reported times: 2000 us received and 1999 us covered report 2, 1 and 0 ms.
void report(const MoonshineStreamingSession & s, sornak_stream_update * update, bool changed) {
    if (!update) return;
    update->text_changed = changed ? 1 : 0;
    update->revision = s.stream.revision;
    update->received_ms = s.stream.received_us / 1000;
    update->covered_ms = s.stream.covered_us / 1000;
    update->latency_ms = (s.stream.received_us - s.stream.covered_us) / 1000;
}

// Moves pcm_start past the dropped samples, so absolute sample positions still hold and
// stream_finish can tell that audio did arrive. The swap frees the memory, which clear() would not
// do.
void drop_buffer(StreamState & st) {
    st.pcm_start += static_cast<int64_t>(st.pcm.size());
    std::vector<float>().swap(st.pcm);
}

void warn_limit(const MoonshineStreamingModel & m) {
    log_message(kLogWarning,
                "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio "
                "is ignored and the transcript ends there. See sornak_capabilities.max_audio_ms.",
                m.hparams.max_position, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
}

// Must run after a slice has advanced the encoded count. The limited flag makes the warning appear
// once and turns later feeds into mere time keeping.
void check_frame_limit(MoonshineStreamingSession & s, const MoonshineStreamingModel & m) {
    StreamState & st = s.stream_state;
    if (st.limited || st.encoded < m.hparams.max_position) return;
    st.limited = true;
    s.truncated = 1;
    warn_limit(m);
    drop_buffer(st);
}

// Keeps the samples the next slice's history needs.
void trim_pcm(StreamState & st) {
    // This is the sample where the next flush_slice will start. With 100 frames encoded, a left
    // context of 80 and 320 samples per frame, it is frame 100 − 80 − 4 = 16, so sample 5120.
    const int64_t keep = int64_t{std::max(st.encoded - st.left - kGuardFrames, 0)} * st.spf;
    const int64_t drop = keep - st.pcm_start;
    // Nothing is erased when the start is already far enough along, or when the trim would take
    // the whole buffer.
    if (drop <= 0 || drop >= static_cast<int64_t>(st.pcm.size())) return;
    st.pcm.erase(st.pcm.begin(), st.pcm.begin() + drop);
    st.pcm_start = keep;
}

// The new frames' cross keys and values appended to the per-layer host lists.
sornak_status cross_kv_proj(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                            const std::vector<float> & adapted, int n) {
    StreamState & st = s.stream_state;
    const HParams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    if (n < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The loop over the graph's outputs indexes these lists by layer, so their count must match
    // the decoder's; stream_begin sets it.
    if (st.k_lists.size() != static_cast<size_t>(hp.dec_n_layers) ||
        st.v_lists.size() != static_cast<size_t>(hp.dec_n_layers)) {
        log_message(kLogError,
                    "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                    st.k_lists.size(), st.v_lists.size(), hp.dec_n_layers);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = now_us();
    if (s.ensure_run_scheduler(m.backends.backends, SessionCore::kRunSchedulerNodes, "moonshine_streaming") !=
        SORNAK_STATUS_OK)
        return SORNAK_STATUS_BACKEND_ERROR;
    if (!s.reset_run_context(kProjContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
    const CrossKvProjGraph g = build_cross_kv_proj_graph(s.run_ctx, m.weights, hp, n);
    if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // The scheduler must let go of the previous graph's allocation before it can place a new one.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "moonshine_streaming", kSiteProj, 0))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
    // The input tensor has memory only after the graph is allocated, so the data cannot be set
    // earlier.
    ggml_backend_tensor_set(g.input, adapted.data(), 0, ggml_nbytes(g.input));
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
    for (size_t l = 0; l < g.k.size(); ++l) {
        for (auto [tensor, list] : {std::pair{g.k[l], &st.k_lists[l]}, std::pair{g.v[l], &st.v_lists[l]}}) {
            const size_t at = list->size();
            // The list grows by elements but the copy is counted in bytes, so the tensors must be
            // 32-bit floats. Appending in frame order keeps each list at encoded frames times
            // dec_d_model floats.
            list->resize(at + static_cast<size_t>(ggml_nelements(tensor)));
            ggml_backend_tensor_get(tensor, list->data() + at, 0, ggml_nbytes(tensor));
        }
    }
    // The projection counts as decoder time, like the commit step.
    s.decode_us += now_us() - start;
    return SORNAK_STATUS_OK;
}

// Frames c … d − 1 encoded with the context a … b − 1 (and guard frames before it), adapted,
// projected and committed.
sornak_status flush_slice(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int a, int b, int c,
                          int d) {
    StreamState & st = s.stream_state;
    // The slice must satisfy 0 ≤ a ≤ c < d ≤ b: the frames to commit lie inside the context, and
    // at least one is new.
    if (c >= d || a < 0 || c < a || b < d) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Fewer guard frames are taken near the start of the stream: a = 20 gives first = 16, but a =
    // 2 gives 0.
    const int first = a - std::min(kGuardFrames, a);
    const int64_t from = int64_t{first} * st.spf;
    // Samples before pcm_start are gone, and going on would make the buffer offset below negative.
    if (from < st.pcm_start) {
        log_message(kLogError,
                    "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                    static_cast<long long>(from), static_cast<long long>(st.pcm_start));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t to = int64_t{b} * st.spf, length = to - from;
    // The slice must end within the buffered audio and be a whole number of frame_len blocks, as
    // encode_window requires.
    if (to - st.pcm_start > static_cast<int64_t>(st.pcm.size()) || length < 1 || length % m.hparams.frame_len != 0)
        return SORNAK_STATUS_INVALID_ARGUMENT;
    std::vector<float> rows, adapted;
    int got = 0;
    sornak_status status =
        encode_window(s, m, st.pcm.data() + (from - st.pcm_start), static_cast<int>(length), false, &rows, &got);
    if (status != SORNAK_STATUS_OK) return status;
    // The row offsets below assume exactly one encoder row per frame from first to b − 1.
    if (got != b - first) {
        log_message(kLogError, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", got, b - first);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t d_enc = static_cast<size_t>(m.hparams.enc_d_model);
    // Only the new frames are kept. With first = 16, c = 100 and d = 112 these are rows 84 to 95;
    // the guard, left and right context rows served only the encoding.
    const std::vector<float> core(rows.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(c - first) * d_enc),
                                  rows.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(d - first) * d_enc));
    // The positions start at the absolute frame c, not at the start of the slice, so each frame
    // gets the position it would have in an offline run.
    if ((status = run_adapter(s, m, core, d - c, c, false, &adapted)) != SORNAK_STATUS_OK) return status;
    if (adapted.size() != static_cast<size_t>(d - c) * static_cast<size_t>(m.hparams.dec_d_model))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if ((status = cross_kv_proj(s, m, adapted, d - c)) != SORNAK_STATUS_OK) return status;
    // Advanced last, so a failed slice leaves the count in step with the per-layer lists and the
    // same frames can be tried again.
    st.encoded = d;
    return SORNAK_STATUS_OK;
}

// The committed frames' cross rows into the caches, then a decode from the start over them.
sornak_status cross_kv_commit(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, bool full_first,
                              bool stream) {
    StreamState & st = s.stream_state;
    const HParams & hp = m.hparams;
    // Every decode covers all frames encoded so far, not just the new ones, so earlier text may
    // change.
    const int c = st.encoded;
    if (c < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The revision, times and reported counts belong to the whole stream, so they are carried over
    // the clearing of the last transcript.
    const sornak::StreamStatus kept = s.stream;
    s.clear_result();
    s.stream = kept;
    // The caches must have room for c cross rows before the commit graph is built on them.
    sornak_status status = kv_cache_prepare(s, m, c);
    if (status != SORNAK_STATUS_OK) return status;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    // Checked for each layer because the uploads below read the lists by tensor size. For 112
    // frames and a width of 320 each list must hold 35840 floats.
    const size_t expected = static_cast<size_t>(c) * static_cast<size_t>(hp.dec_d_model);
    if (st.k_lists.size() != static_cast<size_t>(hp.dec_n_layers) || st.v_lists.size() != st.k_lists.size())
        return SORNAK_STATUS_INVALID_ARGUMENT;
    for (size_t l = 0; l < st.k_lists.size(); ++l) {
        if (st.k_lists[l].size() != expected || st.v_lists[l].size() != expected) {
            log_message(kLogError,
                        "moonshine_streaming cross_kv_commit: layer %zu size mismatch (K=%zu V=%zu, expected %zu)", l,
                        st.k_lists[l].size(), st.v_lists[l].size(), expected);
            return SORNAK_STATUS_INVALID_ARGUMENT;
        }
    }
    const int64_t start = now_us();
    if (s.ensure_run_scheduler(m.backends.backends, SessionCore::kRunSchedulerNodes, "moonshine_streaming") !=
        SORNAK_STATUS_OK)
        return SORNAK_STATUS_BACKEND_ERROR;
    if (!s.reset_run_context(kCommitContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
    const CrossKvCommitGraph g = build_cross_kv_commit_graph(s.run_ctx, hp, s.kv, c);
    if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "moonshine_streaming", kSiteCommit, 0))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
    for (size_t l = 0; l < g.k_in.size(); ++l) {
        ggml_backend_tensor_set(g.k_in[l], st.k_lists[l].data(), 0, ggml_nbytes(g.k_in[l]));
        ggml_backend_tensor_set(g.v_in[l], st.v_lists[l].data(), 0, ggml_nbytes(g.v_in[l]));
    }
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
    // Set only once the compute has succeeded, so a failed commit does not mark the cross rows as
    // ready.
    s.kv.cross_ready = true;
    s.decode_us += now_us() - start;
    if ((status = decode_greedy(s, m, c, full_first, stream)) != SORNAK_STATUS_OK) return status;
    // The transcript was cleared above, so the mark left by check_frame_limit has to be set again
    // on the new one.
    if (st.limited) s.truncated = 1;
    // The gap between encoded and decoded tells stream_feed and stream_finish whether another
    // decode is due.
    st.decoded = c;
    return SORNAK_STATUS_OK;
}

std::vector<int32_t> token_ids(const MoonshineStreamingSession & s) {
    std::vector<int32_t> ids;
    for (const TokenEntry & t : s.tokens) ids.push_back(t.id);
    return ids;
}

}  // namespace

// Returns how many leading ids the last few transcripts share, and 0 until enough of them exist.
// At depth 3 the transcripts 5 7 9, 5 7 8 and 5 7 8 2 give 2. Each call adds to the history, so it
// must be called once per decode.
int stable_prefix(MoonshineStreamingSession & s, const std::vector<int32_t> & ids) {
    const size_t depth = s.stream.agreement_depth > 0 ? static_cast<size_t>(s.stream.agreement_depth) : 3;
    // A depth of 1 asks for no agreement, so the whole current transcript counts as stable and no
    // history is kept.
    if (depth == 1) return static_cast<int>(ids.size());
    auto & history = s.stream_state.history;
    history.push_back(ids);
    while (history.size() > depth) history.pop_front();
    if (history.size() < depth) return 0;
    // The count starts at the oldest transcript's length and can only shrink, which keeps the
    // index into that transcript in range.
    size_t common = history.front().size();
    for (const auto & h : history) {
        size_t i = 0;
        while (i < common && i < h.size() && h[i] == history.front()[i]) ++i;
        common = i;
    }
    return static_cast<int>(common);
}

bool ext_supported(const sornak_model *, int kind, uint32_t tag) {
    return kind == SORNAK_EXT_KIND_STREAM && tag == SORNAK_EXT_TAG_MSST;
}

// Changes nothing in the session. stream_begin makes the same checks itself and does not depend on
// this call.
sornak_status stream_validate(sornak_session * base, const sornak_run_params *, const sornak_stream_params * stream) {
    MoonshineStreamingSession * s = nullptr;
    if (!model_of(base, &s)) return SORNAK_STATUS_INVALID_ARGUMENT;
    return check_extension(stream);
}

sornak_status stream_begin(sornak_session * base, const sornak_run_params *, const sornak_stream_params * stream) {
    MoonshineStreamingSession * s = nullptr;
    const MoonshineStreamingModel * m = model_of(base, &s);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (const sornak_status st = check_extension(stream); st != SORNAK_STATUS_OK) return st;
    const HParams & hp = m->hparams;
    const auto * ext = extension(stream);
    const int interval_ms = ext && ext->interval_ms >= 0 ? ext->interval_ms : kDefaultIntervalMs;
    dump_init();
    StreamState & st = s->stream_state;
    // Assigning a fresh state drops the audio, lists and counters of an earlier stream, so the
    // fields below are summed from their defaults.
    st = StreamState{};
    st.k_lists.assign(static_cast<size_t>(hp.dec_n_layers), {});
    st.v_lists.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        // Context adds up over the layers, each reaching its window minus one frames. Ten layers
        // with windows of 16 and 4 would need 150 frames on the left and 30 on the right. A window
        // of 0 adds nothing instead of −1.
        st.left += std::max(hp.sliding_windows[2 * static_cast<size_t>(l)] - 1, 0);
        st.right += std::max(hp.sliding_windows[2 * static_cast<size_t>(l) + 1] - 1, 0);
    }
    // One encoder frame spans four blocks of frame_len samples; a frame_len of 80 gives 320
    // samples.
    st.spf = 4 * hp.frame_len;
    const int64_t per_interval = int64_t{st.spf} * 1000;
    // The interval is rounded up to whole encoder frames and is at least 1. At 320 samples per
    // frame, 240 ms gives 12 frames, 250 ms gives 13 and 0 ms gives 1.
    st.interval_frames =
        static_cast<int>(std::max<int64_t>(1, (int64_t{interval_ms} * 16000 + per_interval - 1) / per_interval));
    st.open = true;
    // The caches may still describe an earlier run, so their counters and the ready mark are
    // cleared before the stream uses them.
    s->kv.n_past = s->kv.n_written = 0;
    s->kv.cross_ready = false;
    s->frontend_us = s->encode_us = s->decode_us = 0;
    return SORNAK_STATUS_OK;
}

sornak_status stream_feed(sornak_session * base, const float * pcm, int n_samples, sornak_stream_update * update) {
    MoonshineStreamingSession * s = nullptr;
    const MoonshineStreamingModel * m = model_of(base, &s);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    StreamState & st = s->stream_state;
    // Audio outside a begun stream has nowhere to go.
    if (!st.open || n_samples < 0 || (n_samples > 0 && !pcm)) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return SORNAK_STATUS_ABORTED;
    const HParams & hp = m->hparams;
    // Counted before the limit check, so audio that is then ignored still shows up in the received
    // time. At 16 kHz, 1600 samples add 100000 us.
    s->stream.received_us += int64_t{n_samples} * 1000000 / 16000;
    if (st.limited) {
        s->stream.covered_us = s->stream.received_us;
        report(*s, update, false);
        return SORNAK_STATUS_OK;
    }
    st.pcm.insert(st.pcm.end(), pcm, pcm + n_samples);
    // Only frames whose whole right context has arrived may be encoded. With 32000 samples, 320
    // per frame and 30 frames of right context, that is 100 − 30 = 70. Early in a stream the value
    // is negative and nothing is encoded.
    const int64_t available = (st.pcm_start + static_cast<int64_t>(st.pcm.size())) / st.spf - st.right;
    const int target = static_cast<int>(std::min<int64_t>(hp.max_position, available));
    bool changed = false;
    if (target > st.encoded) {
        sornak_status status =
            flush_slice(*s, *m, std::max(st.encoded - st.left, 0), target + st.right, st.encoded, target);
        if (status != SORNAK_STATUS_OK) return status;
        // The limit check and the trim both depend on the new encoded count, so they follow the
        // slice.
        check_frame_limit(*s, *m);
        s->stream.covered_us = int64_t{st.encoded} * st.spf * 1000000 / 16000;
        trim_pcm(st);
        // Slices are encoded as soon as they can be, but the costlier decode from the start waits
        // until a full interval of new frames has gathered.
        if (st.encoded - st.decoded > 0 && st.encoded - st.decoded >= st.interval_frames) {
            const std::string before = s->text;
            if ((status = cross_kv_commit(*s, *m, false, true)) != SORNAK_STATUS_OK) return status;
            // Taking the maximum keeps the reported count from falling when a later decode
            // disagrees with an earlier one.
            s->stream.n_tokens_reported = std::max(s->stream.n_tokens_reported, stable_prefix(*s, token_ids(*s)));
            // Compares the text itself, so a decode that repeats the same transcript does not
            // raise the revision.
            changed = s->text != before;
            if (changed) ++s->stream.revision;
        }
    }
    report(*s, update, changed);
    return SORNAK_STATUS_OK;
}

sornak_status stream_finish(sornak_session * base, sornak_stream_update * update) {
    MoonshineStreamingSession * s = nullptr;
    const MoonshineStreamingModel * m = model_of(base, &s);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    StreamState & st = s->stream_state;
    const HParams & hp = m->hparams;
    if (!st.pcm.empty() || st.pcm_start > 0) {
        // Zeros fill the last frame_len block, which can complete one more encoder frame: with
        // blocks of 80 and 320 samples per frame, 250 leftover samples become 320.
        st.pcm.resize((st.pcm.size() + hp.frame_len - 1) / hp.frame_len * hp.frame_len, 0.0f);
        // Unlike in stream_feed, the right context is not subtracted, as no more audio will come
        // to provide it.
        const int64_t available = (st.pcm_start + static_cast<int64_t>(st.pcm.size())) / st.spf;
        const int target = static_cast<int>(std::min<int64_t>(hp.max_position, available));
        if (target > st.encoded) {
            // The last frames get whatever right context exists, up to the end of the audio.
            const int end = static_cast<int>(std::min<int64_t>(target + st.right, available));
            const sornak_status status =
                flush_slice(*s, *m, std::max(st.encoded - st.left, 0), end, st.encoded, target);
            if (status != SORNAK_STATUS_OK) {
                report(*s, update, s->has_result != 0);
                return status;
            }
        }
        // Covers a limit first reached by the slice above, with audio left beyond it. A limit
        // already met during feeding was reported then.
        if (hp.max_position < available && !st.limited && st.encoded >= hp.max_position) {
            st.limited = true;
            s->truncated = 1;
            warn_limit(*m);
            drop_buffer(st);
        }
        if (st.encoded > 0) {
            // If the last interval decode already covered every frame, its transcript stands and
            // is not computed again.
            if (st.encoded > st.decoded || !s->has_result) {
                const sornak_status status = cross_kv_commit(*s, *m, true, false);
                if (status != SORNAK_STATUS_OK) {
                    report(*s, update, s->has_result != 0);
                    return status;
                }
            } else if (s->truncated && (s->repetition || !st.limited)) {
                // The interval decode that produced this transcript logged at the stream's level,
                // so the warning is given here for the final text. A cut due only to the frame
                // limit is left out, since warn_limit has reported it.
                log_message(
                    kLogWarning,
                    "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                    "incomplete.",
                    s->repetition ? "stopped when the output began repeating" : "reached the generation budget");
            }
            s->stream.covered_us = s->stream.received_us;
            // No later decode can change the transcript, so all of it is reported, not just the
            // stable prefix.
            s->stream.n_tokens_reported = static_cast<int32_t>(s->tokens.size());
            s->stream.n_words_reported = static_cast<int32_t>(s->words.size());
            s->stream.n_segments_reported = static_cast<int32_t>(s->segments.size());
            st.history.clear();
            ++s->stream.revision;
            st.open = false;
            report(*s, update, s->has_result != 0);
            return SORNAK_STATUS_OK;
        }
    }
    // Reached when the stream holds no encoded frame, either because no audio came or because it
    // was too short for one. It ends normally, without a decode.
    s->stream.covered_us = s->stream.received_us;
    ++s->stream.revision;
    st.open = false;
    report(*s, update, false);
    return SORNAK_STATUS_OK;
}

void stream_reset(sornak_session * base) {
    auto * s = dynamic_cast<MoonshineStreamingSession *>(base);
    if (!s) return;
    StreamState & st = s->stream_state;
    st.pcm.clear();
    st.pcm_start = 0;
    // The lists are emptied but not removed, so their number still matches the layer count that
    // cross_kv_proj checks. The context sizes and the interval also stay as stream_begin set them.
    for (auto & list : st.k_lists) list.clear();
    for (auto & list : st.v_lists) list.clear();
    st.limited = false;
    st.encoded = st.decoded = 0;
    st.history.clear();
}

}  // namespace sornak::moonshine_streaming
