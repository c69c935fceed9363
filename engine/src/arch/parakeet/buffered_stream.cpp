// Buffered streaming: each window of left context, one chunk and right context runs through the
// full encoder graph; the chunk's frames are decoded with the predictor carried on.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_encoder.h"
#include "arch/parakeet/utterance.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_graph.h"
#include "fastconformer/encoder_inputs.h"

namespace sornak::parakeet {

namespace {

// Lower bound, 4 MiB, for the context that holds a window's graph; buffered_step takes
// encoder_context_bytes instead when that is larger.
constexpr size_t kComputeContext = size_t{4} << 20;
constexpr int kAllocSite = 1962;

// Samples behind one encoder frame: subsampling 8 with a hop of 160 gives 1280.
int frame_samples(const fastconformer::EncoderHparams & hp) { return hp.subsampling_factor * hp.hop_length; }

// Length of one encoder frame in whole milliseconds: 8 * 160 * 1000 / 16000 = 80. The result is at
// least 1, because check_buffered_ext takes a remainder by it.
int frame_ms(const fastconformer::EncoderHparams & hp) {
    const int rate = std::max(hp.sample_rate, 1);
    return std::max(1, hp.subsampling_factor * hp.hop_length * 1000 / rate);
}

// Gives the default for a context size. An empty menu yields 0, which the menu check in
// check_buffered_ext then rejects.
int largest(const std::vector<int32_t> & menu) {
    int best = 0;
    for (int32_t v : menu) best = std::max(best, v);
    return best;
}

bool contains(const std::vector<int32_t> & menu, int v) { return std::find(menu.begin(), menu.end(), v) != menu.end(); }

// Text for the error message; each entry is followed by a comma, so a menu of 70 and 40 reads
// "70,40,".
std::string listed(const std::vector<int32_t> & menu) {
    std::string out;
    for (int32_t v : menu) out += std::to_string(v) + ",";
    return out;
}

// Polls the caller's callback, where nonzero means stop, and records the abort in the session.
// Without a callback nothing is ever aborted.
bool aborted(ParakeetSession & s) {
    if (!s.abort_callback || s.abort_callback(s.abort_user_data) == 0) return false;
    s.aborted = 1;
    return true;
}

// Keeps the dump stage for the rest of a step.
struct DumpStage {
    explicit DumpStage(int window) {
        char name[32];
        std::snprintf(name, sizeof(name), "stream.chunk.%d.", window);
        dump_push_stage(name);
    }
    // Runs on each return path of buffered_step, so a failed window cannot leave its stage pushed.
    // Copying is disabled because a copy would pop twice.
    ~DumpStage() { dump_pop_stage(); }
    DumpStage(const DumpStage &) = delete;
    DumpStage & operator=(const DumpStage &) = delete;
};

// Optional graph inputs may be null and are skipped. The byte count comes from the tensor, so
// `values` must hold at least that many floats.
void upload(ggml_tensor * t, const std::vector<float> & values) {
    if (t) ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

}  // namespace

// Fills a t by t attention mask, one row per querying frame: 0 lets it see a frame, -INFINITY
// hides it. Each frame sees its whole chunk, `left` frames before the chunk and `right` after it.
// With left 2, chunk 2, right 1 and six valid frames, frame 3 belongs to the chunk starting at 2
// and sees frames 0 to 4. Frames from `valid` on are neither seen nor given a view.
void build_chunked_mask(std::vector<float> & out, int t, int left, int chunk, int right, int valid) {
    out.assign(static_cast<size_t>(t) * static_cast<size_t>(t), -INFINITY);
    if (chunk < 1) return;
    for (int q = 0; q < t && q < valid; ++q) {
        const int b = chunk * (q / chunk);
        const int lo = std::max(b - left, 0), hi = std::min({b + chunk - 1 + right, t - 1, valid - 1});
        float * row = &out[static_cast<size_t>(q) * static_cast<size_t>(t)];
        for (int k = lo; k <= hi; ++k) row[k] = 0.0f;
    }
}

// Works out the three context sizes in encoder frames. Each starts at the largest value of its
// menu and is replaced by the extension's request, if there is one. The outputs are written only
// when everything has passed.
sornak_status check_buffered_ext(const ParakeetModel & m, const sornak_stream_params * stream, int * left, int * chunk,
                                 int * right) {
    const fastconformer::EncoderHparams & hp = m.hparams;
    int l = largest(hp.att_chunk_left_menu), c = largest(hp.att_chunk_chunk_menu), r = largest(hp.att_chunk_right_menu);
    const auto * ext = static_cast<const sornak_parakeet_buffered_ext *>(stream ? stream->ext : nullptr);
    const sornak_status st = sornak_ext_check(reinterpret_cast<const sornak_ext_header *>(ext), SORNAK_EXT_TAG_PKBS,
                                              sizeof(sornak_parakeet_buffered_ext));
    if (st != SORNAK_STATUS_OK) return st;
    if (ext) {
        const int ms = frame_ms(hp);
        // Both arrays use the order left, chunk, right, so index i pairs a request with the frame
        // count it replaces.
        const int requested[3] = {ext->left_ms, ext->chunk_ms, ext->right_ms};
        int * frames[3] = {&l, &c, &r};
        for (int i = 0; i < 3; ++i) {
            if (requested[i] == -1) continue;
            // With 80 ms frames a request of 160 becomes 2 frames, while 100 is refused because 20
            // is left over. Zero passes here and is then up to the menu.
            if (requested[i] < -1 || requested[i] % ms != 0) {
                log_message(kLogError,
                            "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field "
                            "to select the model default; otherwise the value must be 0 or a positive exact multiple "
                            "of the %d ms encoder frame.",
                            ext->left_ms, ext->chunk_ms, ext->right_ms, ms);
                return SORNAK_STATUS_INVALID_ARGUMENT;
            }
            *frames[i] = requested[i] / ms;
        }
    }
    // The defaults go through this test too. Each size is looked up in its own menu, so any mix of
    // listed values is accepted.
    if (!contains(hp.att_chunk_left_menu, l) || !contains(hp.att_chunk_chunk_menu, c) ||
        !contains(hp.att_chunk_right_menu, r)) {
        const std::string allowed = "L=" + listed(hp.att_chunk_left_menu) + " C=" + listed(hp.att_chunk_chunk_menu) +
                                    " R=" + listed(hp.att_chunk_right_menu);
        log_message(
            kLogError,
            "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s", l, c,
            r, allowed.c_str());
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    // A zero chunk would make the advance in buffered_feed zero after the first window, and its
    // loop would never end.
    if (c < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    *left = l;
    *chunk = c;
    *right = r;
    return SORNAK_STATUS_OK;
}

// Validates before touching the stream state, so a refused extension changes nothing. The sizes
// are kept twice, in frames for the graph and its mask and in samples for the window arithmetic.
sornak_status buffered_begin(ParakeetSession & s, const ParakeetModel & m, const sornak_stream_params * stream) {
    StreamState & p = s.stream_progress;
    int l = 0, c = 0, r = 0;
    if (const sornak_status st = check_buffered_ext(m, stream, &l, &c, &r)) return st;
    // Held as 64 bits so that the products below are computed in 64 bits as well.
    const int64_t fs = frame_samples(m.hparams);
    p.left_frames = l;
    p.chunk_frames = c;
    p.right_frames = r;
    p.left_samples = l * fs;
    p.chunk_samples = c * fs;
    p.right_samples = r * fs;
    // Zero `take` and `window_left` tell the first step that no audio precedes its window.
    p.consumed = p.window_left = p.take = p.carry = 0;
    p.window_counter = 0;
    p.first_window_done = false;
    // The predictor state must start fresh here, because the steps after it only carry it forward.
    reset_stream_decoder(s, m);
    return SORNAK_STATUS_OK;
}

// Runs as many whole windows as the received audio allows and leaves the remainder in `pending`
// for the next feed or for buffered_finish.
sornak_status buffered_feed(ParakeetSession & s, const ParakeetModel & m) {
    StreamState & p = s.stream_progress;
    if (aborted(s)) return SORNAK_STATUS_ABORTED;
    // The first window has to wait for its right context as well; later ones already hold it as
    // carry and need just one new chunk. With a chunk of 2 frames, a right context of 1 and 1280
    // samples a frame, the first advance is 3840 samples and the following ones 2560.
    const auto step = [&] { return p.chunk_samples + (p.first_window_done ? 0 : p.right_samples); };
    bool stepped = false;
    // The advance is worked out again after each step, since the first step changes it.
    for (int64_t advance = step(); p.consumed + advance <= static_cast<int64_t>(p.pending.size()); advance = step()) {
        const sornak_status st = buffered_step(s, m, advance, false, 0);
        if (st != SORNAK_STATUS_OK) {
            // buffered_step moves carry, window_left and take before the work that can fail, so a
            // failed step cannot simply be repeated. Its abort check comes before any of those
            // changes, hence the exception.
            if (st != SORNAK_STATUS_ABORTED) p.broken = true;
            return st;
        }
        stepped = true;
        if (aborted(s)) return SORNAK_STATUS_ABORTED;
    }
    // The carry is right context that was encoded but not yet decoded, so it does not count as
    // covered.
    if (stepped) s.stream.covered_us = samples_to_us(m, p.consumed - p.carry);
    return SORNAK_STATUS_OK;
}

// Flushes the stream with one last window. Afterwards `consumed` equals the received length and
// the carry is 0, so a second call finds nothing left to run.
sornak_status buffered_finish(ParakeetSession & s, const ParakeetModel & m) {
    StreamState & p = s.stream_progress;
    const int64_t pending = static_cast<int64_t>(p.pending.size());
    // A window is also needed when no new audio waits but a carry remains, because the carried
    // frames have not been decoded yet.
    if (p.consumed < pending || p.carry >= 1) {
        if (aborted(s)) return SORNAK_STATUS_ABORTED;
        // Zeros as long as the right context are added behind the audio, so the last real frames
        // still have something to look ahead to.
        const sornak_status st = buffered_step(s, m, pending - p.consumed, true, p.right_samples);
        if (st != SORNAK_STATUS_OK) {
            if (st != SORNAK_STATUS_ABORTED) p.broken = true;
            return st;
        }
        // Commits when tokens were added, and also when there is no result yet, so a stream in
        // which nothing was recognised still gets one.
        if (p.decoded.size() != p.committed || !s.has_result) stream_commit(s, m);
    } else if (!s.has_result) {
        stream_commit(s, m);
    }
    return SORNAK_STATUS_OK;
}

// Encodes and decodes one window. `advance` counts the received samples that are new to it and
// `extra` the zeros appended after them. A final window decodes everything left, while any other
// decodes one chunk and keeps the rest as carry. Tokens are appended to `decoded`; committing them
// is left to the callers.
sornak_status buffered_step(ParakeetSession & s, const ParakeetModel & m, int64_t advance, bool final, int64_t extra) {
    StreamState & p = s.stream_progress;
    ChunkEncoderState & c = s.chunk_encoder;
    const fastconformer::EncoderHparams & hp = m.hparams;
    // Nothing runs after an abort or without a front end. fs: the samples of one encoder frame.
    if (aborted(s)) return SORNAK_STATUS_ABORTED;
    if (!m.frontend) {
        log_message(kLogError, "parakeet buffered: model has no MelFrontend");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const int64_t fs = frame_samples(hp);
    // The frame length divides sample counts further down, so zero has to stop here.
    if (fs < 1) return SORNAK_STATUS_INVALID_ARGUMENT;

    // Window arithmetic: in steady state [up to L | C | R].
    const int64_t x = p.carry + advance;
    // `x` counts the samples not decoded so far. With left 4, chunk 2 and right 1 in frames, the
    // first step has x = 3, takes 2 and carries 1; each later one adds 2 to the carried 1 and
    // splits the same way.
    int64_t take = p.chunk_samples;
    if (final) {
        take = x;
        p.carry = 0;
    } else {
        p.carry = x - p.chunk_samples;
    }
    // The part taken by the previous step now lies behind the window's chunk and joins its left
    // context. This must be read before `take` is overwritten below.
    const int64_t w = p.window_left + p.take;
    // How far the window would exceed left + chunk + right; that many of its oldest samples are
    // dropped. With sizes 4, 2 and 1 the left context grows 0, 2, 4 over three steps; in the
    // fourth it would be 6, the excess is 6 - 2 + 2 + 1 - 5 = 2, and it stays at 4. The padding in
    // `extra` is not counted.
    const int64_t excess =
        std::max<int64_t>(0, w - p.chunk_samples + take + p.carry - (p.left_samples + p.right_samples));
    p.window_left = w - excess;
    const int64_t n = p.window_left + take + p.carry + extra;
    p.take = take + extra;

    // The window's samples; zeros past the received audio.
    std::vector<float> samples(static_cast<size_t>(n), 0.0f);
    // `end` is the stream position just past the window. Positions are absolute, so `pending` must
    // keep the audio from the start of the stream.
    const int64_t end = p.consumed + advance + extra, pending = static_cast<int64_t>(p.pending.size());
    for (int64_t i = 0; i < n; ++i) {
        const int64_t at = end - n + i;
        if (at >= 0 && at < pending) samples[static_cast<size_t>(i)] = p.pending[static_cast<size_t>(at)];
    }

    // The window's features.
    const DumpStage stage(p.window_counter);
    if (dump_enabled()) {
        const int64_t shape[1] = {n};
        dump_host_f32("audio_in", samples.data(), n, shape, 1, "buffered_streaming.audio_in");
    }
    int n_mels = 0, n_frames = 0;
    int64_t t0 = now_us();
    const int fst =
        m.frontend->compute(samples.data(), samples.size(), p.features, n_mels, n_frames, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "parakeet buffered: MelFrontend::compute failed (%s)", sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    s.frontend_us += now_us() - t0;

    // A graph of its own for the window.
    c.drop_graph();
    // The last field is no_alloc: the context holds only tensor and graph descriptions, and the
    // scheduler supplies the data memory. The size depends on n_frames, which changes while the
    // left context is still growing and again on the final window.
    c.compute_ctx = ggml_init(
        {std::max(kComputeContext, fastconformer::encoder_context_bytes(m.weights, hp, n_frames, 1)), nullptr, true});
    if (!c.compute_ctx) {
        log_message(kLogError, "parakeet buffered: ggml_init for compute_ctx failed");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const int cache_type = s.kv_type == SORNAK_KV_F32 ? 0 : s.kv_type == SORNAK_KV_F16 ? 1 : 43;
    // The valid length is rounded down to whole encoder frames: 9000 samples at 1280 a frame count
    // as 7.
    const fastconformer::BufferedWindow window{p.left_frames, p.chunk_frames, p.right_frames,
                                               static_cast<int32_t>(n / fs)};
    const fastconformer::EncoderGraph g = fastconformer::build_encoder_graph(
        c.compute_ctx, m.weights, hp, n_frames, cache_type, m.backend_name.c_str(), &window, 1, 0);
    if (!g.mel_in || !g.final || !g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_stream_sched(s, m, ggml_graph_size(g.graph))) return SORNAK_STATUS_BACKEND_ERROR;
    // The scheduler still holds the previous window's allocation and must let go of it before
    // another graph is allocated. The uploads below must wait for that allocation, as the input
    // tensors have no memory until then.
    ggml_backend_sched_reset(c.sched);
    if (!sched_alloc_graph_reported(c.sched, g.graph, "parakeet", kAllocSite, n_frames))
        return SORNAK_STATUS_OUT_OF_MEMORY;

    // Inputs: features, position table, pad and chunk masks, language prompt.
    upload(g.mel_in, p.features);
    const int t = static_cast<int>(g.output->ne[1]);
    if (g.pos_emb_in) {
        const int rows = static_cast<int>(g.pos_emb_in->ne[1]);
        // The last argument is the index of the middle row: 13 rows give 6.
        fastconformer::fill_pos_table(c.pos_table, c.inv_freq, hp.d_model, rows, (rows - 1) / 2);
        upload(g.pos_emb_in, c.pos_table);
    }
    if (g.conv_pad_mask_in) {
        const int64_t len = ggml_nelements(g.conv_pad_mask_in);
        // Ones mark the frames that hold window audio and zeros the rest. The count is capped at
        // the tensor's length.
        std::vector<float> pad(static_cast<size_t>(len), 0.0f);
        std::fill_n(pad.begin(), std::min<int64_t>(window.valid_frames, len), 1.0f);
        upload(g.conv_pad_mask_in, pad);
        dump_tensor("enc.conv.pad_mask", g.conv_pad_mask_in, "encoder.conv.pad_mask");
    }
    if (g.chunk_mask_in) {
        // The mask is built square from the tensor's first dimension, with the same sizes the
        // graph was given in `window`.
        build_chunked_mask(c.mask, static_cast<int>(g.chunk_mask_in->ne[0]), p.left_frames, p.chunk_frames,
                           p.right_frames, window.valid_frames);
        upload(g.chunk_mask_in, c.mask);
    }
    if (g.prompt_in) {
        // The prompt the session's language selects, as the other runs feed it.
        const char * language = p.params.language;
        const int id = fastconformer::prompt_index(hp, language);
        if (id < 0) {
            log_message(kLogError, "parakeet buffered: language %s%s%s not in prompt dictionary", language ? "\"" : "",
                        language ? language : "<null>", language ? "\"" : "");
            return SORNAK_STATUS_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> onehot;
        // The id came from the model's own dictionary, so one that does not fit num_prompts is
        // reported as a fault of the model and not of the caller.
        if (!fastconformer::build_prompt_onehot(onehot, hp.num_prompts, t, 1, {id})) {
            log_message(kLogError, "parakeet buffered: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        upload(g.prompt_in, onehot);
    }

    // Compute; the output on the host.
    t0 = now_us();
    const ggml_status cst = compute_graph(c.sched, g.graph, s.run_threads());
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    s.encode_us += now_us() - t0;
    if (dump_enabled()) {
        dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        dump_encoder_stages(g, true);
    }
    if (t < 1) {
        log_message(kLogError, "parakeet buffered: encoder produced %d frames", t);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int d = static_cast<int>(g.output->ne[0]);
    // One row of d values per frame, so frame i starts at i * d; the decoder is handed a pointer
    // into this buffer.
    c.enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t));
    ggml_backend_tensor_get(g.output, c.enc_out.data(), 0, c.enc_out.size() * sizeof(float));
    if (dump_enabled()) {
        const int64_t shape[2] = {t, d};
        dump_host_f32("enc.final", c.enc_out.data(), int64_t{t} * d, shape, 2, "encoder.final");
    }

    // Decode the chunk's frames (on the final window every frame after the left context).
    const int first = static_cast<int>(p.window_left / fs), remaining = t - first;
    // Frames before `first` are left context and were decoded as part of earlier windows.
    if (remaining > 0) {
        // Right-context frames are left for the next window, which sees more audio after them. In
        // a steady window of 4 + 2 + 1 frames, t is 7, `first` is 4, 3 frames remain and 2 are
        // decoded.
        const int n_dec = final ? remaining : std::min<int>(remaining, static_cast<int>(p.take / fs));
        if (n_dec > 0) {
            const float * frames = c.enc_out.data() + static_cast<size_t>(first) * static_cast<size_t>(d);
            if (dump_enabled()) {
                const int64_t shape[2] = {remaining, d};
                dump_host_f32("enc_out", frames, int64_t{remaining} * d, shape, 2, "buffered_streaming.enc_out");
            }
            t0 = now_us();
            // The predictor state and the last token live in the session, so a word may run across
            // the border between two windows. The offset tells the decoder how many frames came
            // before this window's first one.
            const sornak_status st =
                decode_rnnt_stream(m.decoder, frames, n_dec, d, s.stream_state, s.stream_last_token,
                                   s.stream_frame_offset, s.run_threads(), p.decoded);
            if (st != SORNAK_STATUS_OK) return st;
            s.decode_us += now_us() - t0;
            // Moved on only after a successful decode, and by the frames actually decoded, so the
            // next window's frame numbers continue without a gap.
            s.stream_frame_offset += n_dec;
        }
    }

    // This window is done: the audio it advanced over is consumed.
    p.consumed += advance;
    p.window_counter += 1;
    // From here on an advance no longer includes the right context. `consumed` grew by `advance`
    // alone, because the padding was never received.
    p.first_window_done = true;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::parakeet
