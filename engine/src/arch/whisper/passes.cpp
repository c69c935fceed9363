/*
 * Runs the model's graphs for one window at a time: each pass builds a ggml graph in the session's
 * run context, allocates it on the session's scheduler, uploads the inputs, computes and reads the
 * result back. Context and scheduler are shared, so starting a pass ends the life of the graph
 * before it; what must last longer sits in the encoder output tensor, the key/value cache or host
 * vectors. A window goes through encoder, cache, cross keys and values, prompt and then single
 * steps, each adding one cache row. Inputs are uploaded only after allocation, because their
 * tensors have no memory before it.
 */
#include "arch/whisper/passes.h"

#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "arch/whisper/graphs.h"
#include "arch/whisper/token_rules.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::whisper {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// The contexts are made without tensor data, so these sizes cover only tensor and graph records,
// whatever the size of the model.
constexpr size_t kEncoderContext = 8 * kMiB, kCrossContext = 8 * kMiB, kPromptContext = 16 * kMiB,
                 kStepContext = 4 * kMiB, kStepGraphContext = 8 * kMiB;
// Bounds the graph size the scheduler is made for, so it has to cover the largest graph of all the
// passes.
constexpr int kSchedulerNodes = 16384;
// The language pass reports under the prompt's site, and both kinds of step share the step site.
constexpr int kSiteEncoder = 1, kSiteCross = 2, kSitePrompt = 3, kSiteStep = 4;
// Finite but so low that a masked column gets practically no weight after softmax. It does not fit
// a half float, whose largest magnitude is 65504, so the half-precision step mask uses minus
// infinity instead.
constexpr float kMasked = -1e9f;

// Adds the time since `since` to the timer and returns now.
int64_t lap(PerfTimer & timer, int64_t since, bool count = false) {
    // One clock reading both closes this phase and, as the return value, opens the next, so
    // chained laps leave no gap between them.
    const int64_t t = now_us();
    timer.us += t - since;
    // Callers count a compute or a read-back but not a build or an allocation, so the count is the
    // number of passes that got that far.
    if (count) ++timer.count;
    return t;
}

sornak_status fail(sornak_status st, const char * text) {
    if (text) log_message(kLogError, "%s", text);
    return st;
}

// The tensor must be allocated and hold at least v.size() 32-bit integers. The copy is done when
// the call returns, so a braced temporary is a valid argument.
void set_i32(ggml_tensor * t, const std::vector<int32_t> & v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

// Columns below `real` of each of n rows of `width` open (0), the rest masked.
void set_open_prefix(ggml_tensor * t, int64_t width, int n, int real, int causal_from = -1) {
    // Everything starts masked, so padding columns between `real` and `width` stay closed without
    // further work.
    std::vector<float> mask(static_cast<size_t>(width * n), kMasked);
    for (int q = 0; q < n; ++q) {
        // With causal_from = 0 and real = 3, rows 0, 1 and 2 open 1, 2 and 3 columns: each token
        // sees itself and those before it. A negative causal_from opens `real` columns in every
        // row. `real` must not exceed `width`, or a row would spill into the next.
        const int64_t open = causal_from < 0 ? real : std::min<int64_t>(real, causal_from + q + 1);
        for (int64_t k = 0; k < open; ++k) mask[static_cast<size_t>(q * width + k)] = 0.0f;
    }
    ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(float));
}

// One float is read per element, so the tensor must be stored in F32. Resizing keeps the vector's
// capacity, which spares an allocation when the same vector is passed at every step.
void read_all(const ggml_tensor * t, std::vector<float> * out) {
    out->resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out->data(), 0, out->size() * sizeof(float));
}

// Has to run after the compute and before the next pass, since the taps live in the run context
// and in the scheduler's buffers.
void dump_encoder(const EncoderGraph & g) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
    dump_block_outputs("enc", "encoder", g.block_out);
    dump_tensor("enc.final", g.output, "encoder.final");
}

// Null tensors (absent from this graph) are passed over.
void dump_if_present(const char * name, const ggml_tensor * t, const char * reference) {
    if (t) dump_tensor(name, t, reference);
}

// The decoder graphs do not all carry the same taps, hence the null-tolerant helper here, which
// the encoder dump does without.
void dump_decoder(const DecoderGraph & g) {
    dump_if_present("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_if_present("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_if_present("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    dump_block_outputs("dec", "decoder", g.block_out);
    dump_if_present("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_if_present("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_if_present("dec.logits", g.logits, "decoder.logits");
}

}  // namespace

bool alloc_graph(WhisperSession & s, ggml_cgraph * graph, int site, int64_t extent) {
    // The scheduler holds one allocated graph at a time. The reset drops the previous graph's
    // placement and allocation, so no tensor of that graph may be read or written afterwards.
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "whisper", site, extent);
}

sornak_status ensure_scheduler(WhisperSession & s, const WhisperModel & m) {
    // Made once and then kept for the session, so later passes only pay for this test.
    if (s.run_sched) return SORNAK_STATUS_OK;
    // A back end keeps one work buffer and one thread count: sessions running at once need their own.
    if (!s.compute_backends.ensure(m.backends.backends, "whisper run")) return SORNAK_STATUS_BACKEND_ERROR;
    std::vector<ggml_backend_t> & backends = s.compute_backends.list();
    // The order of the list is the scheduler's priority. The null takes each back end's default
    // buffer type, `false` turns parallel copies off and `true` lets it offload operations whose
    // weights lie in host memory.
    s.run_sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kSchedulerNodes,
                                         false, true);
    if (!s.run_sched) return fail(SORNAK_STATUS_BACKEND_ERROR, "whisper run: ggml_backend_sched_new failed");
    return SORNAK_STATUS_OK;
}

sornak_status compute_graph(WhisperSession & s, ggml_cgraph * graph, const char * what) {
    // The qualification is needed: inside this namespace the plain name finds the function being
    // defined, which hides the outer one.
    const ggml_status st = sornak::compute_graph(s.run_sched, graph, s.run_threads());
    if (st == GGML_STATUS_SUCCESS) return SORNAK_STATUS_OK;
    // The prompt, language and step passes give no name, so their failure is reported by the
    // status alone.
    if (what) log_message(kLogError, "whisper run: %s compute failed (%d)", what, static_cast<int>(st));
    return SORNAK_STATUS_BACKEND_ERROR;
}

bool ensure_compute_ctx(WhisperSession & s, size_t bytes) {
    if (s.run_ctx && s.compute_ctx_size >= bytes) {
        // Keeps the memory but drops every tensor and graph in it. A prompt's 16 MiB context
        // therefore also serves the 4 MiB steps and the next window's 8 MiB encoder, and a
        // persistent step graph dies as soon as another pass asks for the context.
        ggml_reset(s.run_ctx);
        return true;
    }
    if (s.run_ctx) ggml_free(s.run_ctx);
    // The null lets ggml allocate the memory itself; `true` keeps tensor data out of it, leaving
    // that to the scheduler.
    s.run_ctx = ggml_init({bytes, nullptr, true});
    // A failed init records size 0 beside the null context, so the next call tries again.
    s.compute_ctx_size = s.run_ctx ? bytes : 0;
    return s.run_ctx != nullptr;
}

void frame_major(const std::vector<float> & bands, int n_mels, int n_frames, std::vector<float> * out) {
    // With 2 bands of 3 frames, band 1 of frame 0 moves from index 1*3+0 = 3 to index 0*2+1 = 1,
    // next to band 0 of the same frame.
    out->assign(static_cast<size_t>(n_frames) * static_cast<size_t>(n_mels), 0.0f);
    for (int b = 0; b < n_mels; ++b)
        for (int f = 0; f < n_frames; ++f)
            (*out)[static_cast<size_t>(f) * n_mels + b] = bands[static_cast<size_t>(b) * n_frames + f];
}

sornak_status run_encoder(WhisperSession & s, const WhisperModel & m, const float * mel, int n_mels, int n_frames,
                          bool dump, int * n_audio_ctx) {
    int64_t t = now_us();
    if (!ensure_compute_ctx(s, kEncoderContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run: ensure_compute_ctx (encoder) failed");
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, m.hparams, n_frames, s.flash_encoder);
    if (!g.graph || !g.mel_in || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // ne[0] is the dimension that lies contiguous in memory, so this check also fixes the layout:
    // the bands of one frame side by side.
    if (g.mel_in->ne[0] != n_mels) return fail(SORNAK_STATUS_INVALID_ARGUMENT, "whisper run: mel band count mismatch");
    const int n_state = static_cast<int>(g.output->ne[0]), n_ctx = static_cast<int>(g.output->ne[1]);
    // The output buffer is kept from window to window and made anew only when the state width or
    // the encoder length changes.
    if (!s.enc_out.tensor || s.enc_out.n_state != n_state || s.enc_out.n_ctx != n_ctx) {
        if (!enc_out_init(&s.enc_out, m.backends.primary, n_state, n_ctx))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run: enc_out_init failed");
    }
    // The result lands in the session's own buffer, which outlives the run context.
    ggml_build_forward_expand(g.graph, ggml_cpy(s.run_ctx, g.output, s.enc_out.tensor));
    t = lap(s.perf.enc_build, t);
    // Falls into the allocation phase, so the first encoder pass of a session also carries the
    // cost of making the scheduler there.
    if (const sornak_status st = ensure_scheduler(s, m); st != SORNAK_STATUS_OK) return st;
    if (!alloc_graph(s, g.graph, kSiteEncoder, n_frames))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    // The byte count comes from the tensor, not the caller: `mel` must hold the full n_mels *
    // n_frames floats, with a short last window already padded.
    ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
    t = lap(s.perf.enc_alloc, t);
    if (const sornak_status st = compute_graph(s, g.graph, "encoder graph"); st != SORNAK_STATUS_OK) return st;
    lap(s.perf.enc_compute, t, true);
    // After the last lap, so that dumping does not distort the compute time.
    if (dump) dump_encoder(g);
    s.n_audio_ctx = *n_audio_ctx = n_ctx;
    return SORNAK_STATUS_OK;
}

ggml_type kv_element_type(const WhisperModel & m, int32_t kv_type) {
    if (kv_type == SORNAK_KV_F32) return GGML_TYPE_F32;
    if (kv_type == SORNAK_KV_F16) return GGML_TYPE_F16;
    const auto & blocks = m.weights.decoder_blocks;
    // Any other request is decided by the first decoder block's self-attention query weight alone.
    // A model without blocks, without that weight or with it in another type gets F16.
    return !blocks.empty() && blocks[0].self_q_w && blocks[0].self_q_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32
                                                                                              : GGML_TYPE_F16;
}

sornak_status prepare_kv_cache(WhisperSession & s, const WhisperModel & m, int n_audio_ctx) {
    const WhisperHparams & hp = m.hparams;
    // A cache of the right shape is kept with its old contents. That is fine because the cross
    // pass writes the new window's keys and values and the prompt pass starts again at position 0.
    if (encdec_kv_cache_fits(s.kv, 1, n_audio_ctx, hp.decoder_max_target_positions)) return SORNAK_STATUS_OK;
    // Freed before the new one is made, so that two caches are not held in memory at once.
    kv_cache_free(&s.kv);
    if (!kv_cache_init(&s.kv, m.backends.primary, hp.decoder_max_target_positions, n_audio_ctx, hp.decoder_d_model,
                       hp.decoder_n_layers, kv_element_type(m, s.kv_type)))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run: KV cache init failed");
    return SORNAK_STATUS_OK;
}

sornak_status compute_cross_kv(WhisperSession & s, const WhisperModel & m, int n_audio_ctx) {
    int64_t t = now_us();
    if (!ensure_compute_ctx(s, kCrossContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run: ggml_init for cross_kv failed");
    // Reads the encoder output where the encoder pass left it, so that pass must have run for this
    // window, and the cache must already have the matching shape.
    const CrossKvGraph g = build_cross_kv_graph(s.run_ctx, m.weights, m.hparams, s.kv, s.enc_out.tensor, n_audio_ctx);
    if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    t = lap(s.perf.cross_build, t);
    if (const sornak_status st = ensure_scheduler(s, m); st != SORNAK_STATUS_OK) return st;
    if (!alloc_graph(s, g.graph, kSiteCross, n_audio_ctx))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run: alloc_graph failed (cross_kv)");
    t = lap(s.perf.cross_alloc, t);
    if (const sornak_status st = compute_graph(s, g.graph, "cross_kv"); st != SORNAK_STATUS_OK) return st;
    lap(s.perf.cross_compute, t, true);
    // Set only after the compute succeeded, so a failed pass does not announce cross keys and
    // values.
    s.kv.cross_ready = true;
    return SORNAK_STATUS_OK;
}

sornak_status run_prompt(WhisperSession & s, const WhisperModel & m, const std::vector<int32_t> & sequence,
                         int n_audio_ctx, std::vector<float> * logits, bool dump) {
    int64_t t = now_us();
    const int n = static_cast<int>(sequence.size());
    if (!ensure_compute_ctx(s, kPromptContext)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const bool metal = m.backends.primary_kind == kBackendMetal;
    // Only flash attention on Metal asks for the window in steps of 32; elsewhere a step of 1
    // needs no padding. The mask below is therefore sized by g.window and not by n.
    const int pad = metal && s.flash_decoder ? 32 : 1;
    const DecoderGraph g = build_decoder_graph_kv(s.run_ctx, m.weights, m.hparams, s.kv, n, 0, n_audio_ctx, pad,
                                                  s.flash_decoder ? kDecoderFlash : 0);
    if (!g.graph || !g.logits) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    t = lap(s.perf.prompt_build, t);
    if (const sornak_status st = ensure_scheduler(s, m); st != SORNAK_STATUS_OK) return st;
    if (!alloc_graph(s, g.graph, kSitePrompt, n))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run: alloc_graph failed (prompt)");
    std::vector<int32_t> positions(sequence.size());
    for (int i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
    set_i32(g.token_ids, sequence);
    set_i32(g.pos_ids, positions);
    // Each row opens up to its own token, and padding columns from n on stay masked.
    if (g.causal_mask) set_open_prefix(g.causal_mask, g.window, n, n, 0);
    // Only the first n_audio_ctx columns are real encoder positions; a wider mask keeps the rest
    // closed.
    if (g.cross_mask) set_open_prefix(g.cross_mask, g.cross_mask->ne[0], n, n_audio_ctx);
    t = lap(s.perf.prompt_alloc, t);
    if (const sornak_status st = compute_graph(s, g.graph, nullptr); st != SORNAK_STATUS_OK) return st;
    t = lap(s.perf.prompt_compute, t, true);
    if (dump) dump_decoder(g);
    // Set to n rather than increased: a new attempt on the same window starts over, and rows left
    // by the previous attempt no longer count.
    s.kv.n_past = s.kv.n_written = n;
    read_all(g.logits, logits);
    lap(s.perf.prompt_tget, t, true);
    return SORNAK_STATUS_OK;
}

sornak_status run_language_pass(WhisperSession & s, const WhisperModel & m, int32_t sot, int n_audio_ctx,
                                std::vector<float> * logits) {
    // This graph takes the encoder output as an input tensor rather than from the cache, so it
    // travels through host memory and the session's cache is left untouched.
    read_all(s.enc_out.tensor, &s.enc_host);
    if (!ensure_compute_ctx(s, kPromptContext)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const DecoderGraph g = build_decoder_graph(s.run_ctx, m.weights, m.hparams, 1, n_audio_ctx, s.flash_decoder);
    // Either tensor will do, since a log-softmax does not change which candidate scores highest.
    ggml_tensor * out = g.logits_raw ? g.logits_raw : g.logits;
    if (!g.graph || !out || !g.encoder_out) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (const sornak_status st = ensure_scheduler(s, m); st != SORNAK_STATUS_OK) return st;
    if (!alloc_graph(s, g.graph, kSitePrompt, 1)) return SORNAK_STATUS_OUT_OF_MEMORY;
    set_i32(g.token_ids, {sot});
    ggml_backend_tensor_set(g.encoder_out, s.enc_host.data(), 0, ggml_nbytes(g.encoder_out));
    if (g.pos_ids) set_i32(g.pos_ids, {0});
    if (const sornak_status st = compute_graph(s, g.graph, nullptr); st != SORNAK_STATUS_OK) return st;
    read_all(out, logits);
    return SORNAK_STATUS_OK;
}

sornak_status detect_language(WhisperSession & s, const WhisperModel & m, int32_t sot, int n_audio_ctx, int32_t * token,
                              std::string * code) {
    std::vector<float> logits;
    if (const sornak_status st = run_language_pass(s, m, sot, n_audio_ctx, &logits); st != SORNAK_STATUS_OK) return st;
    // `best` is an index into language_token_ids, not a token id. The code list runs in parallel,
    // so index 2 names both the third token and the third code.
    const int32_t best = best_candidate(logits.data(), static_cast<int32_t>(logits.size()), m.language_token_ids);
    *token = best >= 0 ? m.language_token_ids[static_cast<size_t>(best)] : -1;
    if (best >= 0 && static_cast<size_t>(best) < m.language_codes.size())
        *code = m.language_codes[static_cast<size_t>(best)];
    return SORNAK_STATUS_OK;
}

sornak_status run_step(WhisperSession & s, const WhisperModel & m, int32_t token, int p, int n_audio_ctx,
                       std::vector<float> * logits, const char * dump_name, const char * dump_reference) {
    int64_t t = now_us();
    if (!ensure_compute_ctx(s, kStepContext)) return SORNAK_STATUS_OUT_OF_MEMORY;
    // The graph holds one token with p cached positions before it, and is built anew at every step
    // because its window grows with p.
    const DecoderGraph g = build_decoder_graph_kv(s.run_ctx, m.weights, m.hparams, s.kv, 1, p, n_audio_ctx, 1,
                                                  kDecoderRawLogitsOnly | (s.flash_decoder ? kDecoderFlash : 0));
    if (!g.graph || !g.logits_raw) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    t = lap(s.perf.step_build, t);
    if (const sornak_status st = ensure_scheduler(s, m); st != SORNAK_STATUS_OK) return st;
    if (!alloc_graph(s, g.graph, kSiteStep, p + 1)) return SORNAK_STATUS_OUT_OF_MEMORY;
    set_i32(g.token_ids, {token});
    set_i32(g.pos_ids, {p});
    // The single row opens the p cached positions and the token itself: p = 7 opens 8 columns.
    if (g.causal_mask) set_open_prefix(g.causal_mask, g.window, 1, p + 1);
    if (g.cross_mask) set_open_prefix(g.cross_mask, g.cross_mask->ne[0], 1, n_audio_ctx);
    t = lap(s.perf.step_alloc, t);
    if (const sornak_status st = compute_graph(s, g.graph, nullptr); st != SORNAK_STATUS_OK) return st;
    t = lap(s.perf.step_compute, t, true);
    if (dump_name) dump_tensor(dump_name, g.logits_raw, dump_reference);
    // The caller takes the next position from n_past, so it moves only after the compute
    // succeeded.
    s.kv.n_past = s.kv.n_written = p + 1;
    read_all(g.logits_raw, logits);
    lap(s.perf.step_tget, t, true);
    return SORNAK_STATUS_OK;
}

sornak_status open_step_graph(WhisperSession & s, const WhisperModel & m, int length, int n_audio_ctx,
                              PersistentStep * out) {
    int64_t t = now_us();
    // For a length of 4 the loop wants 260 columns, so 256 doubles to 512; a text context of 448
    // then cuts it to 448.
    int window = 256;
    while (window < length + 256) window *= 2;
    window = std::min(window, m.hparams.decoder_max_target_positions);
    // The graph built here stays in the run context for the whole attempt, so this must come after
    // the prompt pass, and no other pass may run before the attempt ends.
    if (!ensure_compute_ctx(s, kStepGraphContext)) return SORNAK_STATUS_OUT_OF_MEMORY;
    out->graph = build_step_graph(s.run_ctx, m.weights, m.hparams, s.kv, window, n_audio_ctx, s.flash_decoder);
    const StepGraph & g = out->graph;
    if (!g.graph || !g.logits_raw) return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "whisper run: build_step_graph failed");
    t = lap(s.perf.step_build, t);
    if (const sornak_status st = ensure_scheduler(s, m); st != SORNAK_STATUS_OK) return st;
    if (!alloc_graph(s, g.graph, kSiteStep, window))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "whisper run: sched_alloc_graph failed (step)");
    out->window = window;
    // The host copy of the mask starts closed, and then the `length` positions filled by the
    // prompt are opened.
    out->mask.assign(static_cast<size_t>(g.mask->ne[0]), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(out->mask.begin(), std::min<size_t>(static_cast<size_t>(length), out->mask.size()),
                ggml_fp32_to_fp16(0.0f));
    // Uploaded once here, as the encoder length is the same for every step of the attempt.
    if (g.cross_mask) set_open_prefix(g.cross_mask, g.cross_mask->ne[0], 1, n_audio_ctx);
    lap(s.perf.step_alloc, t);
    return SORNAK_STATUS_OK;
}

sornak_status run_persistent_step(WhisperSession & s, PersistentStep & step, int32_t token, int p,
                                  std::vector<float> * logits) {
    int64_t t = now_us();
    const StepGraph & g = step.graph;
    set_i32(g.token_id, {token});
    set_i32(g.pos_id, {p});
    // The row index is uploaded as a 64-bit integer and tells the fixed graph which cache row this
    // token fills.
    const int64_t row = p;
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    // Opened entries stay open in the host copy, so positions must come in order, one at a time. A
    // skipped position would stay masked for the rest of the attempt.
    step.mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, step.mask.data(), 0, step.mask.size() * sizeof(ggml_fp16_t));
    t = lap(s.perf.step_alloc, t);
    // Computes the graph allocated when the attempt opened; without a new build or scheduler
    // reset, a step costs only the uploads, the compute and the read-back.
    if (const sornak_status st = compute_graph(s, g.graph, nullptr); st != SORNAK_STATUS_OK) return st;
    t = lap(s.perf.step_compute, t, true);
    s.kv.n_past = s.kv.n_written = p + 1;
    read_all(g.logits_raw, logits);
    lap(s.perf.step_tget, t, true);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::whisper
