// The single-utterance run: features, one encoder pass, the prefill of the chat prompt with the
// audio frames spliced in, then greedy one-token steps over a fixed window of the cache.
#include "arch/canary_qwen/run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/canary_qwen/graphs.h"
#include "backend/device_select.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/lm_greedy.h"
#include "decode/lm_prompt_inputs.h"
#include "decode/whole_text_result.h"
#include "decode/generation_budget.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_pass.h"

namespace sornak::canary_qwen {
namespace {

// Room for graph and tensor descriptions only, as the builders work in a no-allocation context;
// tensor data is placed by the scheduler. The step graph handles one token and gets by with the
// smaller size.
constexpr size_t kLargeContextMib = 32, kStepContextMib = 16;
constexpr size_t kSchedulerNodes = 16384;
constexpr int kSiteEncoder = 831, kSitePrefill = 985, kSiteStep = 1125;
constexpr int kAutoKvCast = 43;  // F16 attention unless the key projection is F32
constexpr int kProfileOpLines = 12;

sornak_status fail(sornak_status st, const char * text) {
    log_message(kLogError, "%s", text);
    return st;
}

// The scheduler is shared by the encoder, prefill and step graphs. The reset drops the previous
// graph's allocation, so whatever is still needed from that graph must have been copied out before
// this call.
bool allocate(CanaryQwenSession & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "canary_qwen", site, 0);
}

bool computed(CanaryQwenSession & s, ggml_cgraph * graph, const char * what) {
    const ggml_status st = compute_graph(s.run_sched, graph, s.run_threads());
    if (st == GGML_STATUS_SUCCESS) return true;
    log_message(kLogError, "canary_qwen run: %s compute failed (%d)", what, static_cast<int>(st));
    return false;
}

void dump_encoder(const EncoderGraph & g, const CanaryQwenHParams & hp) {
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_tensor("enc.block.0.out", g.block0_out, "encoder.block0");
    char name[64];
    // The middle block is n_layers / 2 and the last n_layers - 1, so 32 layers give the names
    // enc.block.16.out and enc.block.31.out. The decoder's dump follows the same scheme.
    std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers / 2);
    dump_tensor(name, g.mid_out, "encoder.block_mid");
    std::snprintf(name, sizeof name, "enc.block.%d.out", hp.enc_n_layers - 1);
    dump_tensor(name, g.last_out, "encoder.block_last");
    dump_tensor("enc.final", g.final, "encoder.final");
    dump_tensor("perception.proj.out", g.output, "perception.proj.out");
}

void dump_prefill(const PrefillGraph & g, const CanaryQwenHParams & hp) {
    dump_tensor("dec.audio_injected", g.audio_injected, "decoder.audio_injected");
    dump_tensor("dec.block.0.out", g.block0_out, "decoder.block0");
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", hp.dec_n_layers / 2);
    dump_tensor(name, g.mid_out, "decoder.block_mid");
    std::snprintf(name, sizeof name, "dec.block.%d.out", hp.dec_n_layers - 1);
    dump_tensor(name, g.last_out, "decoder.block_last");
    dump_tensor("dec.out_before_head", g.before_head, "decoder.out_before_head");
    dump_tensor("dec.logits_raw.gen0", g.logits, "decoder.logits.gen0");
}

// The cache for a run of `max_n_kv` positions: the session's own when it is large enough (cleared),
// else a new one. It never shrinks.
sornak_status prepare_cache(CanaryQwenSession & s, const CanaryQwenModel & m, int32_t max_n_kv) {
    const CanaryQwenHParams & hp = m.hparams;
    // The last argument is 0 for an F32 cache and 1 for every other kv_type. The size is only a
    // minimum: a larger cache left by an earlier run is reused, so s.kv.n_ctx may exceed max_n_kv
    // afterwards.
    if (causal_lm::kv_reuse_or_init(&s.kv, m.backends.primary, max_n_kv, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers,
                                    s.kv_type == SORNAK_KV_F32 ? 0 : 1))
        return SORNAK_STATUS_OK;
    log_message(kLogError,
                "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                "of memory. Lower sornak_session_params.n_ctx or shorten the audio.",
                max_n_kv, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers);
    return SORNAK_STATUS_OUT_OF_MEMORY;
}

// Counts the nodes of each operation and prints them in the order of ggml's op enumeration, not by
// frequency. After kProfileOpLines different operations the rest are left out.
void profile_graph(ggml_cgraph * graph) {
    const int n = ggml_graph_n_nodes(graph);
    log_message(kLogDebug, "[profile_decode] step graph: n_nodes=%d", n);
    int counts[GGML_OP_COUNT] = {};
    for (int i = 0; i < n; ++i) ++counts[ggml_graph_node(graph, i)->op];
    int lines = 0;
    for (int op = 0; op < GGML_OP_COUNT && lines < kProfileOpLines; ++op) {
        if (counts[op] == 0) continue;
        log_message(kLogDebug, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)), counts[op]);
        ++lines;
    }
}

// The times are collected in microseconds and printed in milliseconds.
void profile_report(const LmStepTimes & t, int n_prompt, int max_n_kv, bool flash, int64_t prefill_us) {
    const int steps = static_cast<int>(t.compute.size());
    log_message(kLogDebug, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", n_prompt, max_n_kv, steps,
                flash ? 1 : 0);
    log_message(kLogDebug, "[profile_decode] prefill_compute=%.2f ms", prefill_us / 1000.0);
    log_message(kLogDebug, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
                t.upload_us / 1000.0, t.compute_us / 1000.0, t.readback_us / 1000.0);
    // No steps means no samples: the means below would divide by zero and front() and back() would
    // read an empty vector.
    if (steps == 0) return;
    std::vector<int64_t> sorted = t.compute;
    std::sort(sorted.begin(), sorted.end());
    // Picks an actual sample by rounding the rank down, without interpolation. With 50 steps, q =
    // 0.9 gives 49 * 0.9 = 44.1, so sorted[44]; the min keeps the index inside the vector.
    const auto at = [&](double q) {
        const size_t i = std::min(static_cast<size_t>((steps - 1) * q), static_cast<size_t>(steps - 1));
        return sorted[i] / 1000.0;
    };
    log_message(kLogDebug,
                "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
                t.compute_us / 1000.0 / steps, sorted[static_cast<size_t>((steps - 1) / 2)] / 1000.0, at(0.9), at(0.99),
                sorted.front() / 1000.0, sorted.back() / 1000.0);
    log_message(kLogDebug, "[profile_decode] per-step input_set ms: mean=%.3f", t.upload_us / 1000.0 / steps);
    log_message(kLogDebug, "[profile_decode] per-step argmax_get ms: mean=%.3f", t.readback_us / 1000.0 / steps);
}

// The prefill of the prompt; the first generated token goes to *first.
sornak_status prefill(CanaryQwenSession & s, const CanaryQwenModel & m, const std::vector<int32_t> & prompt,
                      int t_audio, int64_t * compute_us, int32_t * first) {
    const CanaryQwenHParams & hp = m.hparams;
    const int n = static_cast<int>(prompt.size());
    // This discards the encoder's graph. Its output survives because encode has already copied it
    // to s.enc_host.
    if (!reset_compute_context(s, kLargeContextMib))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "canary_qwen run: prefill compute context allocation failed — out of memory.");
    const int prefix = static_cast<int>(m.prefix_ids.size());
    // While dumping, the last-row flag is left out, so the dumped tensors come from a graph built
    // without that shortcut.
    const int32_t flags = (s.flash_decoder ? kPrefillFlash : 0) | (dump_enabled() ? 0 : kPrefillLastRow);
    // The suffix length is what remains of the prompt: with 138 ids, a prefix of 8 and 125 audio
    // frames it is 138 - 8 - 125 = 5. t_audio must therefore be the count chat_prompt was given,
    // or the audio rows would land on the wrong positions.
    const PrefillGraph g =
        build_prefill_graph(s.run_ctx, m.weights, hp, s.kv, n, t_audio, prefix, n - prefix - t_audio, flags);
    if (!g.graph || !g.logits) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSitePrefill)) {
        log_message(kLogError,
                    "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                    "sornak_session_params.n_ctx or shorten the audio.",
                    n);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Inputs have storage only once the graph is allocated, so the uploads come after allocate and
    // before the compute.
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, ggml_nbytes(g.input_ids));
    // The byte count comes from the tensor, so s.enc_host must hold at least H * t_audio floats,
    // which is what encode leaves there for the same t_audio. The input is null when there is no
    // audio.
    if (g.audio_in) ggml_backend_tensor_set(g.audio_in, s.enc_host.data(), 0, ggml_nbytes(g.audio_in));
    const std::vector<int32_t> pos = prompt_positions(n);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
    // One F16 value for each pair of prompt positions, so the size grows with the square of the
    // prompt: 1000 tokens take 1000 * 1000 * 2 = 2000000 bytes.
    const std::vector<ggml_fp16_t> mask = prompt_causal_mask(n);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    const int64_t t0 = now_us();
    if (!computed(s, g.graph, "prefill")) return SORNAK_STATUS_BACKEND_ERROR;
    *compute_us = now_us() - t0;
    // Set only after a successful compute. The cache now holds n positions, and the first step
    // continues from position n.
    s.kv.n_past = s.kv.n_used = n;
    if (dump_enabled()) dump_prefill(g, hp);
    // Sized by vocab_size to match the [V] logits of the last prompt token. On equal maxima
    // max_element returns the first, so the lowest id wins.
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    *first = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    return SORNAK_STATUS_OK;
}

// Greedy steps after the prefill until end of text, the budget, the cache's end or a repetition.
sornak_status decode_steps(CanaryQwenSession & s, const CanaryQwenModel & m, int n_prompt, int32_t budget,
                           int64_t prefill_us, std::vector<int32_t> & out, LmGreedyEnd * end) {
    const CanaryQwenHParams & hp = m.hparams;
    // The window covers prompt plus budget within the context. The outer min stops the step graph
    // from addressing positions beyond the cache, whose size was settled by prepare_cache.
    const int32_t max_n_kv = std::min(decode_window(int64_t{n_prompt} + budget, run_context(m, s)), s.kv.n_ctx);
    if (!reset_compute_context(s, kStepContextMib))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "canary_qwen step: compute context allocation failed — out of memory.");
    // Built and allocated once, then handed to the greedy loop for all of its steps; this is why
    // the window is fixed in advance and not grown with each token.
    const StepGraph g = build_step_graph(s.run_ctx, m.weights, hp, s.kv, max_n_kv, s.flash_decoder);
    const bool profile = env_truthy("SORNAK_PERF_DEBUG");
    // Comes before the null check, so it tests g.graph itself.
    if (profile && g.graph) profile_graph(g.graph);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteStep))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                    "sornak_session_params.n_ctx or shorten the audio.");
    LmGreedyParams params;
    params.n_prompt = n_prompt;
    params.budget = budget;
    params.eos = hp.eos_id;
    params.label = "canary_qwen run";
    params.compute_what = "canary_qwen run: step";
    params.threads = s.run_threads();
    params.dump_gen8 = "decoder.logits.gen8";
    LmStepTimes times;
    // On entry out already holds the prefill's token, which is the first one to be fed back into
    // the step graph.
    const sornak_status st = lm_greedy_decode(s.run_sched, g, s.kv, params, out, end, &times);
    if (st == SORNAK_STATUS_OK && profile) profile_report(times, n_prompt, max_n_kv, s.flash_decoder, prefill_us);
    return st;
}

}  // namespace

// The size is given in MiB: 32 << 20 is 33554432 bytes. Tensor pointers from an earlier graph in
// this context must not be used after the call.
bool reset_compute_context(CanaryQwenSession & s, size_t mib) { return s.reset_run_context(mib << 20); }

// Relative attention over t frames needs one row for each distance from -(t - 1) to t - 1, which
// makes 2t - 1 rows. For t = 4 the call asks for 7 rows and passes 3 as the largest distance.
void rel_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int d, int t) {
    fastconformer::fill_pos_table(table, inv_freq, d, 2 * t - 1, t - 1);
}

// The single source of the context limit for both the length check in run and the step window, so
// the two cannot disagree.
int32_t run_context(const CanaryQwenModel & m, const CanaryQwenSession & s) {
    return context_limit(s.n_ctx, m.hparams.max_position_embeddings);
}

// Each audio frame takes one placeholder id, which keeps the prompt length, the positions and the
// mask in line with the spliced rows. For 3 frames the result is the prefix, the locator id three
// times, then the suffix. The max matters because a negative count cast to size_t would become
// enormous.
std::vector<int32_t> chat_prompt(const CanaryQwenModel & m, int t_audio) {
    std::vector<int32_t> prompt = m.prefix_ids;
    prompt.insert(prompt.end(), static_cast<size_t>(std::max(t_audio, 0)), m.hparams.audio_locator_id);
    prompt.insert(prompt.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    return prompt;
}

// Runs one encoder pass and leaves the projected frames in host memory. site and who let each
// caller label its own allocation reports and log lines. *out and *t_audio are written only on
// success.
sornak_status encode(CanaryQwenSession & s, const CanaryQwenModel & m, const std::vector<float> & mel, int n_frames,
                     int site, const char * who, std::vector<float> * out, int * t_audio, int64_t * encode_us) {
    const CanaryQwenHParams & hp = m.hparams;
    if (!reset_compute_context(s, kLargeContextMib)) {
        log_message(kLogError, "%s: ggml_init failed (encoder)", who);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g =
        build_encoder_graph(s.run_ctx, m.weights, hp, n_frames, kAutoKvCast, s.flash_encoder, m.backend_name.c_str());
    if (!g.graph || !g.output) {
        log_message(kLogError, "%s: the encoder graph could not be built", who);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Must precede allocate, which uses s.run_sched. The prefill and the steps do not create a
    // scheduler themselves, so they depend on encode having run first in the session.
    sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, who);
    if (st != SORNAK_STATUS_OK) return st;
    if (!allocate(s, g.graph, site)) {
        log_message(kLogError, "%s: encoder graph allocation failed — out of memory.", who);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    if (dump_enabled()) {
        const int64_t shape[2] = {hp.num_mels, n_frames};
        dump_host_f32("enc.mel.in", mel.data(), int64_t{hp.num_mels} * n_frames, shape, 2, "frontend.mel.norm");
    }
    // The frame count T is passed in when the table is needed. The explicit reference return type
    // avoids copying the table, and since it refers to a session member the data outlives the
    // call.
    const PosTableFill pos_table = [&](int t) -> const std::vector<float> & {
        rel_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, t);
        return s.pos_table;
    };
    const ggml_status cst = compute_encoder(s.run_sched, s.run_threads(), {g.graph, g.mel_in, g.pos_emb_in}, mel.data(),
                                            false, pos_table, encode_us);
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: encoder compute failed (%d)", who, static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    if (dump_enabled()) dump_encoder(g, hp);
    *t_audio = static_cast<int>(g.output->ne[1]);
    // The output is [H, T], so ne[1] is the number of audio frames. With H = 2048 and T = 125 the
    // host copy holds 256000 floats. It has to be made here, because the next graph reuses both
    // the context and the scheduler.
    out->resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out->data(), 0, out->size() * sizeof(float));
    return SORNAK_STATUS_OK;
}

// Each stage supplies the size the next one needs: the encoder gives the audio frame count, which
// fixes the prompt length, then the token budget, then the cache size. Only after that can the
// prefill write into the cache. The run parameters are not consulted.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params *) {
    auto * session = dynamic_cast<CanaryQwenSession *>(base);
    // dynamic_cast of a null pointer yields null, so this also covers a null session as well as
    // one of another architecture.
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const CanaryQwenModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    CanaryQwenSession & s = *session;
    const CanaryQwenModel & m = *model;
    // Checked before the clear below, so an aborted call, like one with invalid arguments, leaves
    // the session's previous result and times in place.
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    s.clear_result_and_times();

    int64_t t0 = now_us();
    int n_mels = 0, n_frames = 0;
    // compute returns an int carrying sornak_status values, hence the cast back when a failure is
    // passed on.
    const int fst =
        m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "canary_qwen run: MelFrontend::compute failed (%s)", sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    s.frontend_us = now_us() - t0;
    int t_audio = 0;
    sornak_status st =
        encode(s, m, s.mel, n_frames, kSiteEncoder, "canary_qwen run", &s.enc_host, &t_audio, &s.encode_us);
    if (st != SORNAK_STATUS_OK) return st;

    const std::vector<int32_t> prompt = chat_prompt(m, t_audio);
    const int n_prompt = static_cast<int>(prompt.size());
    const int32_t n_ctx = run_context(m, s);
    // Requires the whole minimum budget to fit after the prompt. In a context of 2048, a prompt of
    // 1792 tokens is accepted (1792 + 256 = 2048) and one of 1793 is refused.
    if (n_prompt + kMinGenerationBudget > n_ctx) {
        log_message(kLogError,
                    "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                    "%d-token context (need %d). Shorten the audio (see sornak_capabilities.max_audio_ms) or split it "
                    "into segments.",
                    t_audio, n_prompt - t_audio, n_ctx, n_prompt + kMinGenerationBudget);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    // The length check above guarantees that the room left, n_ctx - n_prompt, is at least
    // kMinGenerationBudget, so the lower and upper limits passed here cannot cross.
    const int32_t budget =
        generation_budget(m.budget.ms_per_encoder_frame, t_audio, kMinGenerationBudget, n_ctx - n_prompt);
    // Uses the same window formula as decode_steps, so the cache is large enough for every step.
    // It must be ready before the prefill, whose graph is built over s.kv.
    if ((st = prepare_cache(s, m, decode_window(int64_t{n_prompt} + budget, n_ctx))) != SORNAK_STATUS_OK) return st;

    const int64_t decode_start = now_us();
    int64_t prefill_us = 0;
    // One slot up front for the token the prefill picks; the steps add theirs behind it.
    std::vector<int32_t> out(1);
    if ((st = prefill(s, m, prompt, t_audio, &prefill_us, &out[0])) != SORNAK_STATUS_OK) return st;
    LmGreedyEnd end;
    if ((st = decode_steps(s, m, n_prompt, budget, prefill_us, out, &end)) != SORNAK_STATUS_OK) return st;
    // The status is held back and not returned at once: the text generated so far is still decoded
    // and stored, and the caller receives both the result and the status.
    st = finish_lm_decode(s, end, m.hparams.eos_id, "canary_qwen run", out);
    const std::string text = m.vocab.decode(out.data(), static_cast<int32_t>(out.size()));
    store_whole_text(s, text, text, audio_duration_ms(n_samples, m.hparams.sample_rate));
    // Covers the prefill, the steps and the text decoding. Cache preparation happens before
    // decode_start and is counted in none of the three times.
    s.decode_us = now_us() - decode_start;
    return st;
}

// Hands the single-utterance run to the shared batch loop, so each utterance goes through the same
// checks, cache reuse and limits as a separate call.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    return batch_serial_run(session, pcm, n_samples, n_utterances, params, run);
}

}  // namespace sornak::canary_qwen
