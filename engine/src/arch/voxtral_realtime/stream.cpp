// The stream hooks and one streaming pass: the mel frames completed since the last pass (from
// four frames back, so each has its full context), the convolution embedder with its carried
// caches over whole audio tokens, the encoder layers chunk by chunk over a sliding key/value
// cache, the one-time prompt prefill, then decoder steps over a ring of cache rows.
#include "arch/voxtral_realtime/stream.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "arch/voxtral_realtime/graphs.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"

namespace sornak::voxtral_realtime {
namespace {

// Multiplies the MiB counts passed to fresh_context into bytes.
constexpr size_t kMib = size_t{1} << 20;
// These tell the two allocation sites apart when a scheduler allocation is reported: one for
// compute_stream_graph, one for the decoder step graph.
constexpr int kSiteStream = 151, kSiteStreamStep = 152;
constexpr int32_t kLookBackFrames = 4;
constexpr int32_t kDefaultIntervalMs = 1000;

// Attention mask values in half precision. Adding 0 leaves a score as it is, while minus infinity
// gives that cache row zero weight after the softmax.
const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kShut = ggml_fp32_to_fp16(-INFINITY);

// Copies as many bytes as the tensor holds, not as many as the vector holds. The vector must
// therefore have at least the tensor's element count, in the tensor's own element type.
template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

// The byte count comes from T, so the argument's type must match the tensor's element type. That
// is why the ring index is passed as int64_t while token and position go in as int32_t.
template <class T>
void upload_one(ggml_tensor * t, T value) {
    ggml_backend_tensor_set(t, &value, 0, sizeof value);
}

// Returns null when the session or its model belongs to another architecture, or when the model
// has no backend. *model is written only on success, so callers must test the returned pointer
// before they use it.
Session * session_of(sornak_session * base, const Model ** model) {
    auto * s = dynamic_cast<Session *>(base);
    const auto * m = s ? dynamic_cast<const Model *>(s->model) : nullptr;
    if (!m || m->backends.backends.empty()) return nullptr;
    *model = m;
    return s;
}

const sornak_voxtral_realtime_stream_ext * extension(const sornak_stream_params * stream) {
    return stream ? static_cast<const sornak_voxtral_realtime_stream_ext *>(stream->ext) : nullptr;
}

// The stream's delay and interval from its parameters.
sornak_status stream_settings(const Model & m, const sornak_stream_params * stream, int32_t * delay,
                              int32_t * interval) {
    *delay = m.hparams.default_delay;
    *interval = kDefaultIntervalMs;
    // Both outputs already hold their defaults here, so a call without an extension needs nothing
    // more. The header check has to pass before any other field of the extension is read.
    const auto * ext = extension(stream);
    if (!ext) return SORNAK_STATUS_OK;
    const sornak_status st = sornak_ext_check(&ext->header, SORNAK_EXT_TAG_VRST, sizeof *ext);
    if (st != SORNAK_STATUS_OK) return st;
    const int32_t d = ext->delay_tokens;
    // A delay is -1 for the model's default, 1 to 15, or exactly 30; so 0, 16 and 29 are all
    // refused.
    if (d != -1 && d != 30 && (d < 1 || d > 15)) return SORNAK_STATUS_INVALID_ARGUMENT;
    // An interval of -1 selects the default and 0 is accepted, which makes every successful feed
    // run a pass.
    if (ext->interval_ms <= -2) return SORNAK_STATUS_INVALID_ARGUMENT;
    *interval = ext->interval_ms == -1 ? kDefaultIntervalMs : ext->interval_ms;
    if (d >= 0) *delay = d;
    return SORNAK_STATUS_OK;
}

// The rate is used as a divisor in several places, so it is never allowed below 1.
int32_t rate_of(const Hparams & hp) { return hp.sample_rate < 2 ? 1 : hp.sample_rate; }

// Counts every sample fed since the stream began, including those already erased from the front of
// stream_pcm. Times reported to the caller must use this and not the buffer's size.
int64_t total_samples(const Session & s) { return s.pcm_dropped + static_cast<int64_t>(s.stream_pcm.size()); }

// Returns the counters and buffers to the start of a stream. It leaves stream_delay, the
// convolution caches and the key/value caches alone; stream_begin and stream_reset deal with those
// themselves.
void clear_stream(Session & s) {
    s.stream_pcm.clear();
    s.samples_at_last_pass = 0;
    s.write_slot = s.enc_rows_dropped = s.enc_frames_total = s.mel_frames_consumed = 0;
    s.pcm_dropped = 0;
    s.embeds_dropped = s.embeds_total = s.dec_pos = s.next_token = 0;
    s.stream_embeds.clear();
    s.stream_tokens.clear();
    s.dec_prefilled = s.dec_ended = false;
    // -1 means the final audio token count is not known yet; decode_stream applies it only once it
    // is 0 or more.
    s.n_audio_final = -1;
    s.stream_failed = false;
}

// Called before each graph build. Graphs live in this run context, so a graph from an earlier step
// must not be used after the call.
bool fresh_context(Session & s, size_t mib) {
    if (s.reset_run_context(mib * kMib)) return true;
    log_message(kLogError, "voxtral_realtime: compute context allocation failed — out of memory.");
    return false;
}

// The embedder over w new mel frames from frame v (the pass's features start at frame `first`).
sornak_status run_embedder(Session & s, const Model & m, int32_t first, int32_t n_frames, int32_t w,
                           std::vector<float> * frames) {
    const Hparams & hp = m.hparams;
    const int32_t mels = hp.num_mel_bins, v = s.mel_frames_consumed;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    const int64_t t0 = now_us();
    if (!fresh_context(s, 64)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const EmbedderChunkGraph g = build_embedder_chunk_graph(s.run_ctx, m.weights, hp, w);
    if (!g.graph || !g.out) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // s.mel stores one whole row of frames per mel bin, while the graph input takes one whole set
    // of bins per frame, so the loop transposes. Column v - first + t skips the look-back frames:
    // with v = 16 and first = 12, new frame 0 is read from column 4.
    std::vector<float> chunk(static_cast<size_t>(w) * mels);
    for (int32_t t = 0; t < w; ++t)
        for (int32_t k = 0; k < mels; ++k)
            chunk[static_cast<size_t>(t) * mels + k] = s.mel[static_cast<size_t>(k) * n_frames + (v - first + t)];
    const auto set_embedder_inputs = [&] {
        upload(g.mel_in, chunk);
        upload(g.conv0_cache, s.conv0_cache);
        upload(g.conv1_cache, s.conv1_cache);
    };
    const sornak_status st = compute_stream_graph(s, m, g.graph, set_embedder_inputs, nullptr);
    if (st != SORNAK_STATUS_OK) return st;
    frames->resize(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, frames->data(), 0, ggml_nbytes(g.out));
    // The last two mel frames of this chunk become the left context of the next one. This needs w
    // to be at least 2, which holds because stream_process passes only positive multiples of twice
    // the downsample factor.
    s.conv0_cache.assign(chunk.end() - 2 * mels, chunk.end());
    ggml_backend_tensor_get(g.conv1_next, s.conv1_cache.data(), 0, s.conv1_cache.size() * sizeof(float));
    // Progress is recorded only after the outputs and both caches have been read back, so an
    // earlier error return does not count these frames as consumed.
    s.mel_frames_consumed += w;
    s.t_conv_us += now_us() - t0;
    return SORNAK_STATUS_OK;
}

// Encodes the embedder's frames in chunks, appending one projected row per audio token to
// stream_embeds. Between chunks enc_rows_dropped + write_slot equals enc_frames_total, which lets
// cache rows be translated into absolute frame numbers.
sornak_status run_encoder_chunks(Session & s, const Model & m, const std::vector<float> & frames) {
    const Hparams & hp = m.hparams;
    const int32_t d = hp.enc_d_model, h = hp.hidden_size, stack = hp.downsample_factor, window = hp.enc_sliding_window;
    const int32_t total = static_cast<int32_t>(frames.size() / static_cast<size_t>(d));
    // Chunks hold whole audio tokens.
    const int32_t most = std::max(stack, kEncoderChunkFrames / stack * stack);
    const int64_t t0 = now_us();
    for (int32_t done = 0; done < total;) {
        // Leaving here abandons frames that mel_frames_consumed already counts. The feed and
        // finish calls mark the stream failed on any error, so no later pass builds on the gap.
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        const int32_t n_new = std::min(total - done, most);
        // When the chunk would run past the cache's end, the newest rows, one window at most, move
        // to the front. With 1400 rows used and a window of 750, rows 650 to 1399 become 0 to 749,
        // enc_rows_dropped grows by 650 and write_slot becomes 750.
        if (s.write_slot + n_new > s.enc_kv.n_ctx) {
            const int32_t keep = std::min(window, s.write_slot);
            slide_encoder_kv(s, m, keep, s.write_slot);
            s.enc_rows_dropped += s.write_slot - keep;
            s.write_slot = keep;
        }
        if (!fresh_context(s, 256)) return SORNAK_STATUS_OUT_OF_MEMORY;
        // The first new frame may look at itself and window - 1 frames before it, so reading
        // starts there and runs through the chunk's last row.
        const int32_t read_start = std::max(0, s.write_slot - window + 1);
        const int32_t read_len = s.write_slot + n_new - read_start;
        const EncoderChunkGraph g = build_encoder_chunk_graph(s.run_ctx, m.weights, hp, s.enc_kv, n_new, s.write_slot,
                                                              read_start, read_len, s.enc_flash);
        if (!g.graph || !g.proj_out) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        const auto set_encoder_chunk_inputs = [&] {
            ggml_backend_tensor_set(g.embed_in, frames.data() + static_cast<size_t>(done) * d, 0,
                                    ggml_nbytes(g.embed_in));
            std::vector<int32_t> positions(static_cast<size_t>(n_new));
            for (int32_t i = 0; i < n_new; ++i) positions[static_cast<size_t>(i)] = s.enc_frames_total + i;
            upload(g.positions, positions);
            std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_new) * read_len);
            for (int32_t i = 0; i < n_new; ++i)
                for (int32_t j = 0; j < read_len; ++j) {
                    // Frame a may attend to frame b when b is not later and lies within the
                    // window. With a window of 4, 6 rows written and 2 new frames, the read covers
                    // frames 3 to 7: frame 6 sees 3 to 6, and frame 7 sees 4 to 7.
                    const int64_t a = int64_t{s.enc_frames_total} + i, b = int64_t{s.enc_rows_dropped} + read_start + j;
                    mask[static_cast<size_t>(i) * read_len + j] = b <= a && a - b < window ? kOpen : kShut;
                }
            upload(g.mask, mask);
        };
        int64_t compute_us = 0;
        const sornak_status st = compute_stream_graph(s, m, g.graph, set_encoder_chunk_inputs, &compute_us);
        if (st != SORNAK_STATUS_OK) return st;
        s.t_enc_compute_us += compute_us;
        const size_t at = s.stream_embeds.size();
        s.stream_embeds.resize(at + static_cast<size_t>(g.n_tokens) * h);
        ggml_backend_tensor_get(g.proj_out, s.stream_embeds.data() + at, 0, ggml_nbytes(g.proj_out));
        s.write_slot += n_new;
        s.enc_frames_total += n_new;
        // The division drops a remainder, so each chunk must hold whole stacks. That holds when
        // the incoming frame count is itself a multiple of the downsample factor.
        s.embeds_total += n_new / stack;
        done += n_new;
    }
    s.t_enc_us += now_us() - t0;
    return SORNAK_STATUS_OK;
}

// Runs the prompt once per stream over the first p audio embeddings, and its last logits give the
// first generated token. The caller waits until embeds_total reaches p, as the audio upload reads
// from the front of stream_embeds.
sornak_status prefill_stream(Session & s, const Model & m, int32_t p, bool dumping) {
    const Hparams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    ggml_backend_buffer_clear(s.dec_kv.buffer, 0);
    s.dec_kv.n_past = s.dec_kv.n_used = 0;
    // The prompt is one begin token followed by p - 1 streaming pads, so each prompt position
    // pairs with one audio embedding.
    std::vector<int32_t> prompt(static_cast<size_t>(p), m.prompt_ids.streaming_pad_id);
    prompt[0] = m.prompt_ids.bos_id;
    if (!fresh_context(s, 64)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const PrefillGraph g = build_prefill_graph(s.run_ctx, m.weights, hp, s.dec_kv, s.ada_scales, p,
                                               s.dec_flash ? kPrefillFlash : 0, false);
    if (!g.graph || !g.result) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const auto set_decoder_inputs = [&] {
        upload(g.input_ids, prompt);
        // Reading from index 0 is right only because no embedding is dropped before the prefill:
        // dropping follows dec_pos, which is still 0.
        ggml_backend_tensor_set(g.audio, s.stream_embeds.data(), 0, ggml_nbytes(g.audio));
        std::vector<int32_t> positions(static_cast<size_t>(p));
        for (int32_t i = 0; i < p; ++i) positions[static_cast<size_t>(i)] = i;
        upload(g.positions, positions);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(p) * p);
        causal_lm::prefill_mask(mask.data(), p, p, 0);
        upload(g.mask, mask);
    };
    const sornak_status st = compute_stream_graph(s, m, g.graph, set_decoder_inputs, nullptr);
    if (st != SORNAK_STATUS_OK) return st;
    s.dec_kv.n_past = s.dec_kv.n_used = p;
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.result, logits.data(), 0, logits.size() * sizeof(float));
    if (dumping) s.dump_logits[0] = logits;
    // Greedy choice; on a tie the lowest token id wins.
    const int32_t first = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    s.stream_tokens.push_back(first);
    // The token is not yet in the decoder cache. It becomes the input of the first step, at
    // position p.
    s.next_token = first;
    s.dec_pos = p;
    s.dec_prefilled = true;
    return SORNAK_STATUS_OK;
}

// Decodes one token per available audio embedding, stopping at the end token, the position cap or
// the last embedding. State stays in the session, so the next pass resumes at dec_pos.
sornak_status decode_stream(Session & s, const Model & m, int32_t p, bool final, bool dumping) {
    const Hparams & hp = m.hparams;
    const int32_t n_kv = s.dec_kv.n_ctx, h = hp.hidden_size, window = hp.dec_sliding_window;
    const int32_t cap = hp.max_position_embeddings;
    if (!fresh_context(s, 64)) return SORNAK_STATUS_OUT_OF_MEMORY;
    // The graph is built and allocated once, and each step only rewrites its inputs. That is why
    // this method drives the scheduler itself instead of calling compute_stream_graph, which
    // allocates on every call.
    const StepGraph g = build_step_graph(s.run_ctx, m.weights, hp, s.dec_kv, s.ada_scales, n_kv, s.dec_flash);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "voxtral_realtime stream");
    if (st != SORNAK_STATUS_OK) return st;
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "voxtral_realtime", kSiteStreamStep, -1)) {
        log_message(kLogError, "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    int32_t limit = s.embeds_total;
    // In the final pass, decoding also stops at the token count worked out from the padded audio's
    // length.
    if (final && s.n_audio_final >= 0) limit = std::min(s.n_audio_final, s.embeds_total);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
    while (!s.dec_ended) {
        const int32_t pos = s.dec_pos;
        if (pos >= std::min(cap, limit)) break;
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        upload_one(g.input_id, s.next_token);
        // stream_embeds holds only rows from embeds_dropped onwards, so the absolute position has
        // to be shifted before it is used as an index.
        ggml_backend_tensor_set(g.audio, s.stream_embeds.data() + static_cast<size_t>(pos - s.embeds_dropped) * h, 0,
                                ggml_nbytes(g.audio));
        upload_one(g.position, pos);
        // Position q lives in row q % n_kv, so a new token overwrites the oldest row once the ring
        // is full.
        upload_one(g.kv_idx, int64_t{pos % n_kv});
        std::fill(mask.begin(), mask.end(), kShut);
        // Opens the rows of the last window positions, across the wrap if needed. With 8 rows, a
        // window of 4 and pos 9, positions 6 to 9 open rows 6, 7, 0 and 1. The ring must have at
        // least window rows, or two positions would share one; stream_begin sees to that.
        for (int32_t q = std::max(0, pos - window + 1); q <= pos; ++q) mask[static_cast<size_t>(q % n_kv)] = kOpen;
        upload(g.mask, mask);
        if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS)
            return SORNAK_STATUS_BACKEND_ERROR;
        // The prefill yields generated token 0 and the step at position p yields token 1, so the
        // step at p + 7 yields token 8.
        if (dumping && pos == p + 7) {
            s.dump_logits[1].resize(static_cast<size_t>(hp.vocab_size));
            ggml_backend_tensor_get(g.logits, s.dump_logits[1].data(), 0, s.dump_logits[1].size() * sizeof(float));
        }
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        s.next_token = next;
        s.dec_pos = pos + 1;
        // Here these hold the ring row that the next step will write, not the number of positions
        // seen; they return to 0 at each wrap.
        s.dec_kv.n_past = s.dec_kv.n_used = (pos + 1) % n_kv;
        // The end token is kept out of the transcript, and dec_ended stops decoding in later
        // passes too.
        if (next == m.prompt_ids.eos_id)
            s.dec_ended = true;
        else
            s.stream_tokens.push_back(next);
    }
    // Warns only if audio is left beyond the cap, and only once, since truncated stays set for
    // later passes.
    if (cap < limit && !s.dec_ended && s.dec_pos >= cap && !s.truncated) {
        s.truncated = 1;
        log_message(kLogWarning,
                    "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
                    "may be incomplete.",
                    cap);
    }
    return SORNAK_STATUS_OK;
}

void timing_report(const Session & s, const Model & m) {
    const double mel = s.t_mel_us / 1000.0, conv = s.t_conv_us / 1000.0, enc = s.t_enc_us / 1000.0,
                 dec = s.t_dec_us / 1000.0, compute = s.t_enc_compute_us / 1000.0;
    // Encoder compute time is already part of enc, so adding it to the sum would count it twice.
    const double sum = mel + conv + enc + dec;
    const auto pct = [&](double part) { return sum > 0 ? part * 100.0 / sum : 0.0; };
    log_message(kLogDebug,
                "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                mel, pct(mel), conv, pct(conv), enc, pct(enc), compute, enc - compute, dec, pct(dec), sum);
    const size_t width = m.hparams.hidden_size < 2 ? 1 : static_cast<size_t>(m.hparams.hidden_size);
    log_message(kLogDebug,
                "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
                s.stream_pcm.size(), static_cast<double>(s.stream_pcm.size()) / rate_of(m.hparams),
                s.stream_embeds.size() / width, s.embeds_total);
}

// The embedding dump covers the whole stream because stream_process erases no embeddings while
// dumping is on.
void final_dumps(const Session & s, const Model & m) {
    const int64_t h = m.hparams.hidden_size;
    if (s.embeds_total >= 1 && !s.stream_embeds.empty()) {
        const int64_t shape[2] = {static_cast<int64_t>(s.stream_embeds.size()) / h, h};
        dump_host_f32("proj.out", s.stream_embeds.data(), static_cast<int64_t>(s.stream_embeds.size()), shape, 2,
                      "proj");
    }
    const char * names[2] = {"stream.logits_raw", "stream.logits_raw.gen8"};
    for (int i = 0; i < 2; ++i) {
        if (s.dump_logits[i].empty()) continue;
        const int64_t shape[1] = {static_cast<int64_t>(s.dump_logits[i].size())};
        dump_host_f32(names[i], s.dump_logits[i].data(), shape[0], shape, 1, "stream");
    }
}

}  // namespace

// Leaves room for a full window kept after a slide plus one chunk of up to kEncoderChunkFrames, so
// the chunk that caused the slide fits.
int32_t encoder_cache_rows(const Hparams & hp) {
    return std::max(kEncoderCacheRows, hp.enc_sliding_window + kEncoderChunkFrames);
}

bool ext_supported(const sornak_model *, int kind, uint32_t tag) {
    return kind == SORNAK_EXT_KIND_STREAM && tag == SORNAK_EXT_TAG_VRST;
}

// Allocates, fills and runs one graph. Inputs come through a callback because their tensors have
// storage only after the scheduler has allocated the graph. compute_us may be null; it covers the
// compute call alone and is also written when that call fails.
sornak_status compute_stream_graph(Session & s, const Model & m, ggml_cgraph * graph,
                                   const std::function<void()> & set_inputs, int64_t * compute_us) {
    sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "voxtral_realtime stream");
    if (st != SORNAK_STATUS_OK) return st;
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, graph, "voxtral_realtime", kSiteStream, -1)) {
        log_message(kLogError, "voxtral_realtime: stream graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    set_inputs();
    const int64_t t0 = now_us();
    const ggml_status gs = compute_graph(s.run_sched, graph, s.run_threads());
    if (compute_us) *compute_us = now_us() - t0;
    if (gs != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "voxtral_realtime: stream graph compute failed (%d)", static_cast<int>(gs));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// Moves the last keep rows of every layer to row 0, for keys and values alike. It changes no
// counters, so the caller must adjust write_slot and enc_rows_dropped itself.
void slide_encoder_kv(Session & s, const Model & m, int32_t keep, int32_t write_slot) {
    if (keep <= 0 || write_slot <= keep) return;
    const Hparams & hp = m.hparams;
    // Bytes in one cache row: all heads of one frame. Layers follow each other, n_ctx rows apart,
    // and the values tensor is addressed with the key tensor's element size.
    const size_t row = ggml_element_size(s.enc_kv.k) * static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim;
    std::vector<uint8_t> rows(row * static_cast<size_t>(keep));
    for (ggml_tensor * t : {s.enc_kv.k, s.enc_kv.v})
        for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
            const size_t layer = static_cast<size_t>(l) * s.enc_kv.n_ctx * row;
            // The copy goes through host memory because source and target rows can overlap, as
            // they do when 750 of 1400 rows are kept.
            ggml_backend_tensor_get(t, rows.data(), layer + static_cast<size_t>(write_slot - keep) * row, rows.size());
            ggml_backend_tensor_set(t, rows.data(), layer, rows.size());
        }
}

// Replaces the previous result with one segment holding the full text, so earlier segments never
// pile up over the passes.
void set_stream_result(Session & s, const std::string & text, int64_t end_ms) {
    s.text = text;
    s.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    s.has_result = 1;
    s.segments.clear();
    SegmentEntry segment;
    segment.text = text;
    segment.t1_ms = end_ms;
    s.segments.push_back(std::move(segment));
}

// Runs one pass over the audio held so far. Any step that lacks enough input is left for the next
// pass; the final pass adds trailing silence so the last tokens can come out.
sornak_status stream_process(Session & s, const Model & m, bool final, bool * changed) {
    if (changed) *changed = false;
    const bool dumping = dump_enabled();
    const std::string before = s.text;
    if (!m.mel) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (s.stream_pcm.empty() && !final) return SORNAK_STATUS_OK;
    const Hparams & hp = m.hparams;
    // The stream is treated as if head samples of silence came before the first fed sample. Frame
    // and sample positions below count from the start of that silence.
    const int64_t per_token = samples_per_token(hp), head = m.prompt_ids.n_left_pad_tokens * per_token;
    const int64_t hop = hp.hop_length, total = total_samples(s);
    const int32_t delay = s.stream_delay, p = m.prompt_ids.n_left_pad_tokens + delay + 1, d = hp.downsample_factor;
    // Starts four frames before the first unconsumed one, but never below 0: v = 0 gives 0 and v =
    // 16 gives 12.
    const int32_t v = s.mel_frames_consumed, first = std::max(v, kLookBackFrames) - kLookBackFrames;
    const int64_t start = first * hop;
    // The final pass rounds the audio up to a whole token and then adds silence for the delay and
    // the trailing tokens. At 1280 samples per token, 3000 samples count as 3840 before that
    // silence.
    const int64_t end =
        final ? head + (total + per_token - 1) / per_token * per_token + (delay + kTrailingTokens) * per_token
              : head + total;
    if (start >= end) return SORNAK_STATUS_OK;

    // The buffer starts as zeros, so only real samples need copying; the leading and trailing
    // silence is already there.
    std::vector<float> audio(static_cast<size_t>(end - start), 0.0f);
    for (int64_t q = std::max(head, start); q < std::min(head + total, end); ++q)
        audio[static_cast<size_t>(q - start)] = s.stream_pcm[static_cast<size_t>(q - head - s.pcm_dropped)];
    // Samples before start are never read again, because first does not go backwards. While start
    // still lies in the leading silence the difference is negative, and the clamp drops nothing.
    const int64_t drop =
        std::clamp<int64_t>(start - head - s.pcm_dropped, 0, static_cast<int64_t>(s.stream_pcm.size()));
    s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + drop);
    s.pcm_dropped += drop;

    int64_t t0 = now_us();
    int n_mels = 0, n_frames = 0;
    const int fst = m.mel->compute(audio.data(), audio.size(), s.mel, n_mels, n_frames, s.run_threads(), 0);
    s.t_mel_us += now_us() - t0;
    if (fst != SORNAK_STATUS_OK) return static_cast<sornak_status>(fst);
    if (n_mels != hp.num_mel_bins) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Turns the count of computed frames into an absolute end frame.
    int32_t t = first + n_frames;
    if (final) {
        if (t <= 4) return SORNAK_STATUS_OK;
        // Halves the frames, then groups them by the downsample factor. With t = 100 and d = 4
        // that is 50 frames and 12 audio tokens.
        s.n_audio_final = ((t - 2) / 2 + 1) / d;
    } else {
        // Counts only frames whose whole window has arrived, since later ones would still change
        // with more audio. With end = 16000, a window of 400 and a hop of 160, that is 97 + 1 = 98
        // frames.
        const int64_t whole = std::max<int64_t>(-1, (end - hp.win_length) / hop) + 1;
        t = static_cast<int32_t>(std::min<int64_t>(t, whole));
        if (t <= 4) return SORNAK_STATUS_OK;
    }
    // Takes only as many mel frames as make whole audio tokens. With d = 4, t = 98 and v = 80, 16
    // of the 18 new frames are used and 2 wait for the next pass.
    const int32_t w = std::max(0, (t - v) / (2 * d) * (2 * d));
    sornak_status st = SORNAK_STATUS_OK;
    if (w >= 1) {
        std::vector<float> frames;
        if ((st = run_embedder(s, m, first, n_frames, w, &frames)) != SORNAK_STATUS_OK) return st;
        if ((st = run_encoder_chunks(s, m, frames)) != SORNAK_STATUS_OK) return st;
    }
    t0 = now_us();
    // The prefill comes first and sets dec_pos to p, so the decoder can go on in the same pass if
    // more embeddings are ready.
    if (!s.dec_prefilled && s.embeds_total >= p && (st = prefill_stream(s, m, p, dumping)) != SORNAK_STATUS_OK)
        return st;
    if (s.dec_prefilled && !s.dec_ended && s.dec_pos < s.embeds_total &&
        (st = decode_stream(s, m, p, final, dumping)) != SORNAK_STATUS_OK)
        return st;
    s.t_dec_us += now_us() - t0;
    // The decoder never reads behind dec_pos, so those rows can go. embeds_dropped must move with
    // the erase, or decode_stream would index the wrong row.
    if (!dumping && s.dec_pos > s.embeds_dropped) {
        const size_t rows = static_cast<size_t>(s.dec_pos - s.embeds_dropped) * static_cast<size_t>(hp.hidden_size);
        s.stream_embeds.erase(s.stream_embeds.begin(),
                              s.stream_embeds.begin() + static_cast<ptrdiff_t>(std::min(rows, s.stream_embeds.size())));
        s.embeds_dropped = s.dec_pos;
    }
    if (final) {
        if (env_truthy("SORNAK_VOXTRAL_REALTIME_STREAM_TIMING")) timing_report(s, m);
        if (dumping) final_dumps(s, m);
    }
    // The text is rebuilt from all tokens so far and replaces the previous text, rather than being
    // appended to it.
    const std::string text = decode_text(m, s.stream_tokens);
    set_stream_result(s, text, total * 1000 / rate_of(hp));
    if (changed) *changed = final || text != before;
    return SORNAK_STATUS_OK;
}

sornak_status stream_validate(sornak_session * session, const sornak_run_params *,
                              const sornak_stream_params * stream) {
    const Model * m = nullptr;
    if (!session_of(session, &m)) return SORNAK_STATUS_INVALID_ARGUMENT;
    int32_t delay = 0, interval = 0;
    return stream_settings(*m, stream, &delay, &interval);
}

sornak_status stream_begin(sornak_session * session, const sornak_run_params *, const sornak_stream_params * stream) {
    const Model * model = nullptr;
    Session * s = session_of(session, &model);
    if (!s) return SORNAK_STATUS_INVALID_ARGUMENT;
    const Model & m = *model;
    const Hparams & hp = m.hparams;
    int32_t delay = 0, interval = 0;
    // Settings are checked before anything is cleared, so a refused call leaves the session's
    // stream state as it was.
    sornak_status st = stream_settings(m, stream, &delay, &interval);
    if (st != SORNAK_STATUS_OK) return st;
    clear_stream(*s);
    s->stream_delay = delay;
    s->stream_interval_ms = interval;
    s->t_mel_us = s->t_conv_us = s->t_enc_us = s->t_enc_compute_us = s->t_dec_us = 0;
    // Zeros stand in for the two mel frames and the one embedder frame that would come before the
    // stream's start.
    s->conv0_cache.assign(static_cast<size_t>(2 * hp.num_mel_bins), 0.0f);
    s->conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    // The encoder cache is made anew for each stream, while the decoder cache below is kept when
    // it already has enough rows.
    causal_lm::kv_free(&s->enc_kv);
    if (!causal_lm::kv_init(&s->enc_kv, m.backends.primary, encoder_cache_rows(hp), hp.enc_n_heads, hp.enc_head_dim,
                            hp.enc_n_layers, 0)) {
        log_message(kLogError, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
        // A delay of -1 marks the stream as not begun, so feed and finish refuse it after a failed
        // start.
        s->stream_delay = -1;
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    if (s->dec_kv.n_ctx < hp.dec_sliding_window) {
        causal_lm::kv_free(&s->dec_kv);
        if (!causal_lm::kv_init(&s->dec_kv, m.backends.primary, hp.dec_sliding_window, hp.n_kv_heads, hp.head_dim,
                                hp.dec_n_layers, cache_type(*s))) {
            log_message(kLogError,
                        "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            s->stream_delay = -1;
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
    }
    ggml_backend_buffer_clear(s->dec_kv.buffer, 0);
    s->dec_kv.n_past = s->dec_kv.n_used = 0;
    // The scales depend on the delay, which may differ from one stream to the next, so they are
    // computed at every start.
    if ((st = compute_ada_scales(*s, m, delay)) != SORNAK_STATUS_OK) {
        s->stream_delay = -1;
        return st;
    }
    dump_init();
    return SORNAK_STATUS_OK;
}

sornak_status stream_feed(sornak_session * session, const float * pcm, int n, sornak_stream_update * update) {
    const Model * model = nullptr;
    Session * s = session_of(session, &model);
    if (!s) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return SORNAK_STATUS_ABORTED;
    // A stream that was not begun has no caches to read; one whose pass failed has lost audio.
    if (s->stream_delay < 0 || s->stream_failed) return SORNAK_STATUS_INVALID_ARGUMENT;
    // A null pointer or a count below 1 adds nothing, but the call still updates the times and may
    // run a pass.
    if (pcm && n >= 1) s->stream_pcm.insert(s->stream_pcm.end(), pcm, pcm + n);
    const int32_t rate = rate_of(model->hparams);
    s->stream.received_us = total_samples(*s) * 1000000 / rate;
    bool changed = false;
    // The interval in samples: 1000 ms at 16000 Hz gives 16000.
    const int64_t due = int64_t{s->stream_interval_ms} * rate / 1000;
    if (static_cast<int64_t>(s->stream_pcm.size()) - s->samples_at_last_pass >= due) {
        const sornak_status st = stream_process(*s, *model, false, &changed);
        if (st != SORNAK_STATUS_OK) {
            // Any error ends the stream, an abort during the pass included. Later feeds are
            // refused until stream_begin clears the flag.
            s->stream_failed = true;
            return st;
        }
        // Taken after the pass, which may have shortened the buffer. If 2000 samples remain and
        // 16000 are due, the next pass runs once the buffer holds 18000.
        s->samples_at_last_pass = static_cast<int64_t>(s->stream_pcm.size());
    }
    if (update) {
        update->text_changed = changed ? 1 : 0;
        update->revision = s->stream.revision;
        update->received_ms = s->stream.received_us / 1000;
        update->covered_ms = s->stream.covered_us / 1000;
        update->latency_ms = 0;
    }
    return SORNAK_STATUS_OK;
}

sornak_status stream_finish(sornak_session * session, sornak_stream_update * update) {
    const Model * model = nullptr;
    Session * s = session_of(session, &model);
    if (!s) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (s->abort_requested()) return SORNAK_STATUS_ABORTED;
    if (s->stream_delay < 0 || s->stream_failed) return SORNAK_STATUS_INVALID_ARGUMENT;
    const sornak_status st = stream_process(*s, *model, true, nullptr);
    if (st != SORNAK_STATUS_OK) {
        s->stream_failed = true;
        return st;
    }
    if (update) {
        update->text_changed = 1;
        update->revision = s->stream.revision;
        // After the final pass all the audio counts as covered, so both times are the full length
        // fed.
        update->received_ms = update->covered_ms = total_samples(*s) * 1000 / rate_of(model->hparams);
        update->latency_ms = 0;
    }
    return SORNAK_STATUS_OK;
}

// Drops the stream's state and frees the encoder cache, but keeps the decoder cache for the next
// start. Until stream_begin runs again, feed and finish return an invalid argument status.
void stream_reset(sornak_session * session) {
    const Model * model = nullptr;
    Session * s = session_of(session, &model);
    if (!s) return;
    clear_stream(*s);
    s->conv0_cache.clear();
    s->conv1_cache.clear();
    s->stream_delay = -1;
    causal_lm::kv_free(&s->enc_kv);
}

}  // namespace sornak::voxtral_realtime
