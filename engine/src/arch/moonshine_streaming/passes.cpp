/*
 * Runs the model's compute passes, from samples to transcript. Samples become encoder rows,
 * run_adapter adds positions and projects them, fill_cross_kv turns the result into the cross rows
 * of the session's cache, and decode_greedy generates tokens from those rows one step at a time.
 * The passes share the session's run context and scheduler: each rebuilds the context, allocates
 * its graph, uploads inputs, computes and copies results out, after which its tensors must not be
 * used again. Decoding is refused until the cross rows have been marked ready.
 */
#include "arch/moonshine_streaming/passes.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

#include "arch/moonshine_streaming/decoder_graphs.h"
#include "arch/moonshine_streaming/encoder_graph.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/repetition_guard.h"

namespace sornak::moonshine_streaming {
namespace {

constexpr const char * kTag = "moonshine_streaming";
// 16 MiB for the encoder and 4 MiB for each other pass. These contexts hold only the descriptions
// of tensors and graphs; the tensor data is placed by the scheduler.
constexpr size_t kEncoderContext = size_t{16} << 20;
constexpr size_t kAdapterContext = size_t{4} << 20;
constexpr size_t kCrossContext = size_t{4} << 20;
constexpr size_t kStepContext = size_t{4} << 20;
// Distinct numbers passed along with a graph allocation, one for each kind of pass.
constexpr int kSiteEncoder = 21, kSiteAdapter = 22, kSiteCross = 23, kSiteStep = 24;
constexpr int kDefaultWindow = 1024, kMaxWindow = 1048576;

// Returns its status so that a caller can log and leave in one statement. The text goes through
// "%s" and is never taken as a format itself.
sornak_status fail(sornak_status st, const char * text) {
    log_message(kLogError, "%s", text);
    return st;
}

// The reset drops the previous graph's allocation, so its outputs must have been copied out by
// now. Inputs can be uploaded only after this call, when the new graph's tensors have storage.
bool allocate(MoonshineStreamingSession & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, kTag, site, 0);
}

// Reduces each kind of failure to false, which the passes report as BACKEND_ERROR.
bool scheduler(MoonshineStreamingSession & s, const MoonshineStreamingModel & m) {
    return s.ensure_run_scheduler(m.backends.backends, SessionCore::kRunSchedulerNodes, kTag) == SORNAK_STATUS_OK;
}

void set_i32(ggml_tensor * t, int32_t value) { ggml_backend_tensor_set(t, &value, 0, sizeof value); }

// Must run after the compute and before the next allocation, while the tapped tensors still hold
// this graph's values.
void dump_encoder(const EncoderGraph & g) {
    const std::pair<const char *, std::pair<ggml_tensor *, const char *>> taps[] = {
        {"enc.audio.in", {g.audio_in, "encoder.audio.in"}},
        {"enc.embedder.cmvn.out", {g.cmvn_out, "encoder.embedder.cmvn"}},
        {"enc.embedder.comp.out", {g.comp_out, "encoder.embedder.comp"}},
        {"enc.embedder.linear.out", {g.linear_out, "encoder.embedder.linear"}},
        {"enc.embedder.conv1.out", {g.conv1_out, "encoder.embedder.conv1"}},
        {"enc.embedder.conv2.out", {g.conv2_out, "encoder.embedder.conv2"}}};
    for (const auto & [name, tensor] : taps) dump_tensor(name, tensor.first, tensor.second);
    dump_block_outputs("enc", "encoder", g.block_outs);
    dump_tensor("enc.final", g.output, "encoder.final");
}

void dump_decoder(const DecoderGraph & g) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    dump_block_outputs("dec", "decoder", g.block_outs);
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// One token at position p: the next token goes to *next; the full log-probabilities are read
// when `full`.
sornak_status decode_step(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int T, int32_t p,
                          int32_t token, bool full, const char * dump_name, int32_t * next) {
    if (!s.reset_run_context(kStepContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
    // Passing !full asks the builder for the arg-max inside the graph, so g.argmax is read only on
    // that path. Position p is both the token's position and the number of tokens already cached.
    const DecoderGraph g =
        build_decoder_graph_kv(s.run_ctx, m.weights, m.hparams, s.kv, 1, p, T, !full, s.flash_decoder);
    if (!g.graph || !g.logits) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteStep))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming decode: step graph allocation failed — out of memory.");
    set_i32(g.token_ids, token);
    set_i32(g.pos_ids, p);
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "moonshine_streaming decode: decoder compute failed (n_past=%d)", p);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // The full path copies the whole row to the host and searches it there; max_element returns
    // the first maximum, so a tie goes to the lowest id. The other path fetches a single 32-bit
    // id.
    if (full) {
        dump_decoder(g);
        std::vector<float> row(static_cast<size_t>(g.logits->ne[0]));
        ggml_backend_tensor_get(g.logits, row.data(), 0, row.size() * sizeof(float));
        *next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    } else {
        if (dump_name) dump_tensor(dump_name, g.logits, "decoder.logits_raw.gen");
        ggml_backend_tensor_get(g.argmax, next, 0, sizeof *next);
    }
    // Advanced only after a successful compute. Once the start token has run at p = 0 the count is
    // 1, which is the position the next step must use.
    s.kv.n_past = s.kv.n_written = p + 1;
    return SORNAK_STATUS_OK;
}

}  // namespace

int encoder_window_frames() {
    const char * value = std::getenv("SORNAK_MOONSHINE_STREAMING_ENC_WINDOW");
    // Requiring a leading digit rejects an empty value, a sign and a leading space. The cast is
    // needed because isdigit is undefined for negative char values.
    if (!value || !std::isdigit(static_cast<unsigned char>(value[0]))) return kDefaultWindow;
    long w = 0;
    // Stops growing once w passes the maximum, so w never exceeds 10 × 1048576 + 9 and a long run
    // of digits cannot overflow. Parsing ends at the first non-digit: "512x" gives 512.
    for (const char * c = value; std::isdigit(static_cast<unsigned char>(*c)) && w <= kMaxWindow; ++c)
        w = w * 10 + (*c - '0');
    // Out-of-range values are not clamped: both 0 and anything above the maximum give the default
    // of 1024.
    return w >= 1 && w <= kMaxWindow ? static_cast<int>(w) : kDefaultWindow;
}

sornak_status encode_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, const float * pcm, int n,
                            bool dump, std::vector<float> * rows, int * T) {
    const HParams & hp = m.hparams;
    // The graph takes whole input frames only, so callers pad first. Testing frame_len before the
    // remainder also avoids a division by zero.
    if (n < 1 || hp.frame_len < 1 || n % hp.frame_len != 0) {
        log_message(kLogError, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
                    hp.frame_len);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = now_us();
    if (!s.reset_run_context(kEncoderContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, hp, n, s.flash_encoder);
    if (!g.graph || !g.audio_in || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!scheduler(s, m)) return SORNAK_STATUS_BACKEND_ERROR;
    if (!allocate(s, g.graph, kSiteEncoder))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
    // The byte count comes from the tensor, so pcm must hold all n samples the graph was built
    // for.
    ggml_backend_tensor_set(g.audio_in, pcm, 0, ggml_nbytes(g.audio_in));
    std::vector<float> mask;
    // Each layer has its own T × T mask, since window pairs may differ between layers; pair l sits
    // at entries 2l and 2l + 1. The host buffer is reused from layer to layer.
    for (size_t l = 0; l < g.masks.size(); ++l) {
        build_swa_mask(g.t_enc, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], &mask);
        ggml_backend_tensor_set(g.masks[l], mask.data(), 0, ggml_nbytes(g.masks[l]));
    }
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, "moonshine_streaming encode_window: encoder compute failed");
    if (dump) dump_encoder(g);
    // Rows lie one after another, so frame i starts at i × enc_d_model. encode_windowed relies on
    // this layout when it copies rows.
    rows->resize(static_cast<size_t>(g.t_enc) * static_cast<size_t>(hp.enc_d_model));
    ggml_backend_tensor_get(g.output, rows->data(), 0, rows->size() * sizeof(float));
    *T = g.t_enc;
    // Adds up over the windows of one utterance; a failed window leaves the total unchanged.
    s.encode_us += now_us() - start;
    return SORNAK_STATUS_OK;
}

// Encodes long audio piecewise. Each window of w frames is computed with as much extra audio on
// both sides as the stacked layers can reach, and only the rows of the window itself are kept.
// This bounds the T × T masks, which would otherwise grow with the square of the audio's length.
// Audio too short to gain from splitting goes through encode_window in one piece.
sornak_status encode_windowed(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, const float * pcm,
                              int n, bool dump, std::vector<float> * rows, int * T) {
    const HParams & hp = m.hparams;
    const int t = encoder_frames(hp, n);
    const int w = encoder_window_frames();
    // The context all layers together reach; a window wider than the audio reaches all of it.
    int64_t reach_left = 4, reach_right = 0;
    // Reaches add up over layers because each one attends to outputs that already carry the
    // previous layer's context. A left bound of 16 admits 15 earlier frames, so ten such layers
    // reach 150 beyond the initial 4. Clamping turns the −1 of a zero bound into 0 and keeps huge
    // bounds from overflowing the sum.
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        reach_left += std::clamp<int64_t>(int64_t{hp.sliding_windows[2 * static_cast<size_t>(l)]} - 1, 0, t);
        reach_right += std::clamp<int64_t>(int64_t{hp.sliding_windows[2 * static_cast<size_t>(l) + 1]} - 1, 0, t);
    }
    if (t < 1 || reach_left + w + reach_right >= t) return encode_window(s, m, pcm, n, dump, rows, T);
    // The test above has established that both reaches are below t, so narrowing to int loses
    // nothing.
    const int left = static_cast<int>(reach_left), right = static_cast<int>(reach_right);
    if (dump) {
        log_message(kLogDebug,
                    "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped", t, w);
    }
    const int64_t d = hp.enc_d_model, frame_samples = 4 * int64_t{hp.frame_len};
    rows->assign(static_cast<size_t>(t * d), 0.0f);
    std::vector<float> part;
    for (int v = 0; v < t; v += w) {
        // Polled once for each window. An abort or error here leaves rows partly filled and *T
        // unset, so the caller must discard both.
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        // With t = 3000, w = 1024, left 154 and right 12, the window at v = 1024 starts at u = 870
        // and ends at e = 2060. Its own rows then begin at offset 154 of the part.
        const int u = std::max(v - left, 0);
        const int e = std::min(v + w, t) + right;
        // Starting on a multiple of four input frames keeps the two halving convolutions aligned
        // with an encode of the whole audio. A window that reaches the end runs to n instead of a
        // computed bound, because the last encoder frame may cover fewer than four input frames.
        const int64_t from = u * frame_samples, to = e >= t ? n : e * frame_samples;
        int got = 0;
        const sornak_status st = encode_window(s, m, pcm + from, static_cast<int>(to - from), false, &part, &got);
        if (st != SORNAK_STATUS_OK) return st;
        const int expected = std::min(e, t) - u;
        // A different count would shift the rows copied below or read past the part, so it ends
        // the encode.
        if (got != expected) {
            log_message(kLogError, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d", u,
                        std::min(e, t), got, expected);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        // The last window may be short: at v = 2048 of 3000 frames only 952 rows are kept.
        const int64_t keep = std::min(w, t - v);
        std::copy_n(part.begin() + (v - u) * d, keep * d, rows->begin() + v * d);
    }
    *T = t;
    return SORNAK_STATUS_OK;
}

// Works on T rows whose first frame has the absolute index first, so a later piece of a stream
// gets the positions that follow the earlier ones.
sornak_status run_adapter(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                          const std::vector<float> & rows, int T, int first, bool dump, std::vector<float> * adapted) {
    const HParams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    if (T < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Summed in 64 bits so that the test itself cannot overflow. With 4096 positions, first 4000
    // and T 96 just fit, the last index being 4095; T 97 is refused.
    if (int64_t{first} + T > hp.max_position) {
        log_message(kLogError, "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table", first,
                    first + T, hp.max_position);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    const int64_t start = now_us();
    if (!scheduler(s, m)) return SORNAK_STATUS_BACKEND_ERROR;
    if (!s.reset_run_context(kAdapterContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming adapter: compute context allocation failed — out of memory.");
    const AdapterGraph g = build_adapter_graph(s.run_ctx, m.weights, hp, T);
    if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteAdapter))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming adapter: graph allocation failed — out of memory.");
    // Sized by the tensor and not by the vector, so rows must hold at least T × enc_d_model
    // values.
    ggml_backend_tensor_set(g.encoder_in, rows.data(), 0, ggml_nbytes(g.encoder_in));
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = first + i;
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, ggml_nbytes(g.pos_ids));
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, "moonshine_streaming adapter: compute failed");
    if (dump) {
        dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        dump_tensor("adapter.out", g.output, "adapter.out");
    }
    adapted->resize(static_cast<size_t>(T) * static_cast<size_t>(hp.dec_d_model));
    ggml_backend_tensor_get(g.output, adapted->data(), 0, adapted->size() * sizeof(float));
    // Adapter and cross-attention time both count as decoding, not encoding.
    s.decode_us += now_us() - start;
    return SORNAK_STATUS_OK;
}

sornak_status fill_cross_kv(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                            const std::vector<float> & adapted, int T) {
    // The cache comes first because the graph below is built against its tensors and needs room
    // for exactly T cross rows.
    sornak_status st = kv_cache_prepare(s, m, T);
    if (st != SORNAK_STATUS_OK) return st;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    const int64_t start = now_us();
    if (!scheduler(s, m)) return SORNAK_STATUS_BACKEND_ERROR;
    if (!s.reset_run_context(kCrossContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
    const CrossKvGraph g = build_cross_kv_graph(s.run_ctx, m.weights, m.hparams, s.kv, T);
    if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteCross))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
    ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, ggml_nbytes(g.encoder_out));
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, "moonshine_streaming decode: cross_kv compute failed");
    // Set only after the compute has succeeded; decode_greedy refuses to run without it.
    s.kv.cross_ready = true;
    s.decode_us += now_us() - start;
    return SORNAK_STATUS_OK;
}

// Feeds the start token, then each chosen token back in, until the end token, a repetition, the
// budget, an abort or an error stops it. T must match the number of cross rows filled beforehand.
// The transcript is written only when no step failed and no abort was seen.
sornak_status decode_greedy(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int T, bool full_first,
                            bool stream) {
    const HParams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    if (T < 1 || !s.kv.cross_ready) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (!scheduler(s, m)) return SORNAK_STATUS_BACKEND_ERROR;
    const int64_t start = now_us();
    // Cleared here so that flags from an earlier decode in the same session do not leak into this
    // result.
    s.truncated = s.repetition = 0;
    const int level = stream ? kLogDebug : kLogWarning;
    // About 6.5 tokens per second of audio, plus a margin; never past the position cap.
    int64_t budget = int64_t{T} * 4 * hp.frame_len * 13 / 32000 + 24;
    // For T = 500 and frame_len 80 the audio is 160000 samples, or 10 s, which gives 65 + 24 = 89
    // tokens. A larger budget becomes exactly max_position, and the message below uses that
    // equality to tell which limit was hit.
    if (budget < 1 || budget >= hp.max_position) budget = hp.max_position;

    std::vector<int32_t> ids;
    int32_t token = -1;
    // The only step that can take the full path. If it fails, token stays −1 and the status test
    // below skips the loop.
    sornak_status st = decode_step(s, m, T, 0, hp.decoder_start_id, full_first, nullptr, &token);
    bool ended = token == hp.eos_id;
    // Counts cache positions, with the start token as the first. Since the newest token has not
    // been fed yet, ids is just as long as filled whenever the loop condition is tested.
    int32_t filled = 1;
    if (st == SORNAK_STATUS_OK && !ended) {
        ids.push_back(token);
        while (filled < budget) {
            if (s.abort_requested()) {
                st = SORNAK_STATUS_ABORTED;
                break;
            }
            const char * dump_name = filled == 20 ? "dec.logits_raw.gen20" : nullptr;
            // The current token is passed by value, so the same variable can receive the next one.
            st = decode_step(s, m, T, filled, token, false, dump_name, &token);
            if (st != SORNAK_STATUS_OK) break;
            ++filled;
            // Leaves before the push, so the end token never enters ids or the transcript.
            if ((ended = token == hp.eos_id)) break;
            ids.push_back(token);
            if (stop_on_repetition(ids, "moonshine_streaming run", level)) {
                s.truncated = s.repetition = 1;
                break;
            }
        }
    }
    // Only running out of budget gets here: an end token, a repetition, an error and an abort are
    // each excluded.
    if (st == SORNAK_STATUS_OK && !ended && !s.repetition) {
        s.truncated = 1;
        log_message(level,
                    "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; "
                    "the transcript may be incomplete. See sornak_capabilities.max_audio_ms.",
                    static_cast<int>(ids.size()), budget == hp.max_position ? "position cap" : "generation budget",
                    static_cast<int>(budget));
        // Runs after the message, so the count logged there is the length before any trimming.
        trim_repetition_at_budget(ids, "moonshine_streaming run", level);
    }
    s.decode_us += now_us() - start;
    // The time is added before this return, so failed and aborted decodes count as well.
    if (st != SORNAK_STATUS_OK) return st;
    write_transcript(s, m, ids);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moonshine_streaming
