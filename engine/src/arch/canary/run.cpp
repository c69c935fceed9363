// The single-utterance run: features, encoder, cross keys and values, the prompt pass and greedy
// decoding one token at a time.
#include <ggml-backend.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/canary/run.h"
#include "arch/canary/graphs.h"
#include "arch/canary/model.h"
#include "arch/canary/prompt.h"
#include "backend/device_select.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/encdec_step_io.h"
#include "decode/generation_budget.h"
#include "decode/greedy_steps.h"
#include "decode/repetition_guard.h"
#include "fastconformer/encoder_pass.h"

namespace sornak::canary {
namespace {

// These contexts hold only tensor and graph descriptions, not tensor data, so their sizes do not
// depend on the length of the audio.
constexpr size_t kEncoderContext = size_t{8} << 20;
constexpr size_t kDecoderContext = size_t{4} << 20;
constexpr int kSchedulerNodes = 16384;
// The same floor that load writes to the model's min_generation_budget; the two are separate
// constants and have to be changed together.
constexpr int32_t kMinBudget = 512;
constexpr int kSiteEncoder = 856, kSiteCross = 1085, kSitePrompt = 1123, kSiteFixedStep = 1311, kSiteStep = 1416;

sornak_status fail(sornak_status st, const char * text) {
    log_message(kLogError, "%s", text);
    return st;
}

// Replaces the run's graph context; the encoder output that lived in the old one is forgotten.
bool reset_compute_context(CanarySession & s, size_t bytes) {
    if (s.run_ctx) ggml_free(s.run_ctx);
    s.enc_out = nullptr;
    // The true is no_alloc: the tensors get their memory from the scheduler in allocate, so no
    // input can be written before that call.
    s.run_ctx = ggml_init({bytes, nullptr, true});
    return s.run_ctx != nullptr;
}

bool allocate(CanarySession & s, ggml_cgraph * graph, int site) {
    // The scheduler must drop the previous graph's allocation before it accepts another, and each
    // pass of a run brings its own graph.
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "canary", site, 0);
}

void dump_encoder(const EncoderGraph & g, const CanaryHParams & hp) {
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_tensor("enc.block.0.out", g.block0_out, "encoder.block0.out");
    char name[64], stage[64];
    // The middle and last blocks: 32 layers give the indices 16 and 31.
    for (auto [t, index] : {std::pair{g.mid_out, hp.enc_n_layers / 2}, std::pair{g.last_out, hp.enc_n_layers - 1}}) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", index);
        std::snprintf(stage, sizeof stage, "encoder.block%d.out", index);
        dump_tensor(name, t, stage);
    }
    dump_tensor("enc.native", g.native_out, "encoder.native_out");
    dump_tensor("enc.final", g.output, "encoder.final");
}

void dump_decoder_layers(const DecoderGraph & g, const CanaryHParams & hp) {
    char name[64], stage[64];
    // First, middle and last layer, so 8 layers give 0, 4 and 7. With a single layer all three are
    // 0 and the same taps are dumped three times.
    for (int l : {0, hp.dec_n_layers / 2, hp.dec_n_layers - 1}) {
        // The taps are read only for layer indices below 64; deeper layers are left out of the
        // dump.
        if (l >= 64) continue;
        const std::pair<const char *, ggml_tensor *> taps[] = {
            {"self_attn", g.self_attn_taps[l]}, {"cross_attn", g.cross_attn_taps[l]}, {"ffn", g.ffn_taps[l]}};
        for (const auto & [what, t] : taps) {
            std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l, what);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.%s", l, what);
            dump_tensor(name, t, stage);
        }
    }
}

// Features of the utterance into the session's mel buffer; the frame count goes to *frames.
sornak_status features(CanarySession & s, const CanaryModel & m, const float * pcm, int n_samples, int * frames) {
    const int64_t t0 = now_us();
    int n_mels = 0;
    // The features land in s.mel, where encode_mel picks them up; only the frame count travels
    // through the arguments.
    const int fst =
        m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, *frames, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "canary run: MelFrontend::compute failed (%s)", sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    s.frontend_us = now_us() - t0;
    const CanaryHParams & hp = m.hparams;
    // Checked before any encoder graph is built, because the position table limits how many frames
    // the encoder can take.
    return check_encoder_length(*frames, hp.subsampling_factor, hp.pos_emb_max_len, m.caps.max_audio_ms,
                                "canary run: input");
}

// Computes the decoder's cross-attention keys and values once per utterance, so that the prompt
// pass and every later step can reuse them from s.kv. It works from s.enc_host because the context
// reset below frees the graph that held the encoder output.
sornak_status fill_cross_kv(CanarySession & s, const CanaryModel & m, int t_enc) {
    if (!reset_compute_context(s, kDecoderContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "canary run: cross-KV compute context allocation failed — out of memory.");
    const CrossKvGraph g = build_cross_kv_graph(s.run_ctx, m.weights, m.hparams, s.kv, t_enc);
    if (!g.graph) return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "canary run: build_cross_kv_graph failed");
    if (!allocate(s, g.graph, kSiteCross))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "canary run: cross-KV graph allocation failed — out of memory.");
    const ggml_status cst = compute_cross_kv(s.run_sched, s.run_threads(), g, s.enc_host, s.kv);
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "canary run: cross_kv compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// The prompt pass; the first generated token goes to *first.
sornak_status run_prompt(CanarySession & s, const CanaryModel & m, const std::vector<int32_t> & prompt, int t_enc,
                         int32_t * first) {
    // The whole prompt goes through the decoder in one graph starting at position 0, which fills
    // the self-attention cache for the steps that follow and already yields the first generated
    // token.
    const CanaryHParams & hp = m.hparams;
    if (!reset_compute_context(s, kDecoderContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "canary run: decoder-prompt compute context allocation failed — out of memory.");
    const int n = static_cast<int>(prompt.size());
    const DecoderGraph g =
        build_decoder_graph_kv(s.run_ctx, m.weights, hp, s.kv, n, 0, t_enc, !dump_enabled(), s.flash_decoder);
    // A missing argmax is accepted here, unlike in run_step: the token is then picked from the
    // last row of the logits.
    if (!g.logits || !g.graph)
        return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
    if (!allocate(s, g.graph, kSitePrompt))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "canary run: decoder-prompt graph allocation failed — out of memory.");
    // The inputs have memory only after allocate, and the causal mask is needed because several
    // tokens are processed at once.
    upload_prompt(g.token_ids, g.pos_ids, g.causal_mask, prompt);
    const ggml_status cst = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "canary run: decoder prompt compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    if (dump_enabled()) dump_decoder_layers(g, hp);
    *first = g.argmax ? read_i32(g.argmax) : last_row_argmax(g.logits);
    return SORNAK_STATUS_OK;
}

// One token at position p; the next token goes to *next.
sornak_status run_step(CanarySession & s, const CanaryModel & m, int32_t token, int32_t p, int t_enc, int32_t * next) {
    // Every step builds a graph of its own, since the number of cached positions it attends to
    // grows with p. The previous step's graph is freed here.
    if (!reset_compute_context(s, kDecoderContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "canary run: decoder step ggml_init failed");
    // A single token at position p, with the p positions before it taken from the cache.
    const DecoderGraph g =
        build_decoder_graph_kv(s.run_ctx, m.weights, m.hparams, s.kv, 1, p, t_enc, true, s.flash_decoder);
    if (!g.logits || !g.graph || !g.argmax)
        return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "canary run: decoder step graph build failed");
    if (!allocate(s, g.graph, kSiteStep))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "canary run: step graph allocation failed — out of memory.");
    const ggml_status cst = compute_token_step(s.run_sched, s.run_threads(), g.graph, g.token_ids, g.pos_ids, g.argmax,
                                               token, p, s.kv, next);
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "canary run: decoder step compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// Reserves the scheduler once for the longest one-token graph; a failure here is left to the steps.
void reserve_steps(CanarySession & s, const CanaryModel & m, int t_enc) {
    // Position n_ctx - 1 is the last one the cache can hold, so this graph has the longest history
    // a step can see. Reserving for it first spares the shorter step graphs from growing the
    // scheduler's buffers midway.
    if (!reset_compute_context(s, kDecoderContext)) return;
    const DecoderGraph g =
        build_decoder_graph_kv(s.run_ctx, m.weights, m.hparams, s.kv, 1, s.kv.n_ctx - 1, t_enc, true, s.flash_decoder);
    if (g.graph) ggml_backend_sched_reserve(s.run_sched, g.graph);
}

}  // namespace

// Reads its input from s.mel, which must already hold n_frames frames. On success the output is
// available twice: as s.enc_out until the next context reset, and as a host copy in s.enc_host.
sornak_status encode_mel(CanarySession & s, const CanaryModel & m, int n_frames, const char * who, Encoded * out) {
    const CanaryHParams & hp = m.hparams;
    if (n_frames <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    char text[160];
    if (!reset_compute_context(s, kEncoderContext)) {
        std::snprintf(text, sizeof text, "%s: compute context allocation failed — out of memory.", who);
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, text);
    }
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, hp, n_frames, kv_cast_of(s.kv_type),
                                               s.flash_encoder, m.backend_name.c_str());
    if (!g.mel_in || !g.output || !g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Must precede the first allocate of a run; the decoder passes use s.run_sched without
    // checking that it exists.
    if (const sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "canary run");
        st != SORNAK_STATUS_OK)
        return st;
    if (!allocate(s, g.graph, kSiteEncoder)) {
        std::snprintf(text, sizeof text, "%s: encoder graph allocation failed — out of memory.", who);
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, text);
    }
    // Fills the position table for the length the encoder pass asks for. It returns a reference to
    // a session buffer, which outlives the call and is reused by later runs.
    const PosTableFill pos_table = [&](int t) -> const std::vector<float> & {
        fill_pos_table(hp, t, s.pos_table, s.inv_freq);
        return s.pos_table;
    };
    const ggml_status cst = compute_encoder(s.run_sched, s.run_threads(), {g.graph, g.mel_in, g.pos_emb_in},
                                            s.mel.data(), true, pos_table, &out->encode_us);
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: encoder compute failed (%d)", who, static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    if (dump_enabled()) dump_encoder(g, hp);
    s.enc_out = g.output;
    // The copy to the host lets the encoder output survive fill_cross_kv, whose first act is to
    // free this context.
    return encoder_output_to_host(g.output, who, s.enc_host, &out->width, &out->t_enc);
}

// Publishes the tokens decoded so far. It also serves the error exits after the prompt pass, so a
// run that fails midway still leaves its partial text in the session.
void finish_result(CanarySession & s, int64_t decode_start_us, const std::vector<int32_t> & tokens,
                   const CanaryModel & m, const sornak_run_params * params, const std::vector<int32_t> & prefix) {
    s.decode_us = now_us() - decode_start_us;
    // Nothing is published when the first token already ended the sequence: has_result is not set
    // here, though the decode time is recorded.
    if (tokens.empty()) return;
    const bool keep_special = params && params->keep_special_tokens;
    std::vector<int32_t> kept;
    for (int32_t id : tokens)
        if (keep_special || !m.vocab.is_special(id)) kept.push_back(id);
    std::string text = m.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
    // Removes one leading space at most, since SentencePiece text usually marks the start of a
    // word with a space.
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    SegmentEntry segment;
    segment.text = text;
    s.segments.push_back(std::move(segment));
    s.text = text;
    // The raw text starts with the caller's prefix and keeps special tokens, while s.text holds
    // only what was generated.
    std::vector<int32_t> all = prefix;
    all.insert(all.end(), tokens.begin(), tokens.end());
    s.raw_text = m.vocab.decode(all.data(), static_cast<int32_t>(all.size()));
    s.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
    s.has_result = 1;
}

// Runs one utterance from samples to text. Up to the prompt pass an error returns without touching
// the result; from then on the error exits publish the partial transcript first. Truncated or
// repetitive output is reported through the status, with the text still stored in the session.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    auto * session = dynamic_cast<CanarySession *>(base);
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const CanaryModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    CanarySession & s = *session;
    const CanaryModel & m = *model;
    const CanaryHParams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    if (!m.frontend) return fail(SORNAK_STATUS_INVALID_ARGUMENT, "canary run: model has no MelFrontend");

    int n_frames = 0;
    sornak_status st = features(s, m, pcm, n_samples, &n_frames);
    if (st != SORNAK_STATUS_OK) return st;
    Encoded enc;
    if ((st = encode_mel(s, m, n_frames, "canary run", &enc)) != SORNAK_STATUS_OK) return st;
    s.encode_us = enc.encode_us;

    // The request and its prompt.
    const PromptRequest request = resolve_request(hp, params);
    if ((st = check_request(m, request, true)) != SORNAK_STATUS_OK) return st;
    std::vector<int32_t> prefix;
    if (hp.prompt_format == "canary2") {
        // Encoded in the target language, because the prefix is the beginning of the text the
        // decoder is to continue.
        st = encode_transcript_prefix(m, params ? params->transcript_prefix : nullptr, request.target.c_str(), &prefix);
        if (st != SORNAK_STATUS_OK) return st;
    }
    const std::vector<int32_t> prompt = build_prompt(m, request, prefix);
    if (prompt.empty()) {
        log_message(kLogError, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const int32_t context = decoder_context(hp, s.n_ctx);
    const int32_t n_prompt = static_cast<int32_t>(prompt.size());
    // Needed besides validate_run, which looks only at "canary2" requests with a prefix: a small
    // n_ctx can be too short for the fixed tokens alone.
    if (n_prompt > context) {
        log_message(kLogError,
                    "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                    "transcript prefix or raise sornak_session_params.n_ctx",
                    n_prompt, context);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }

    // The cache, reused while the encoder length stays.
    // A batched run may have left a cache of several sequences.
    if (!encdec_kv_cache_fits(s.kv, 1, enc.t_enc, context)) {
        // Anything but an explicit F32 request gives an F16 cache.
        const ggml_type type = s.kv_type == SORNAK_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!kv_cache_init(&s.kv, m.backends.primary, context, enc.t_enc, hp.dec_d_model, hp.dec_n_layers, type)) {
            log_message(kLogError,
                        "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                        "memory. Lower sornak_session_params.n_ctx or shorten the audio.",
                        context, enc.t_enc, hp.dec_d_model, hp.dec_n_layers);
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
    } else {
        // The sizes match, so the memory is kept and only the positions start over; fill_cross_kv
        // then replaces the former utterance's cross entries.
        encdec_kv_cache_rewind(&s.kv, false);
    }

    // The decode time includes the cross keys and values and the prompt pass, not just the token
    // steps.
    const int64_t decode_start = now_us();
    // Has to come before the prompt pass, whose cross-attention reads these entries.
    if ((st = fill_cross_kv(s, m, enc.t_enc)) != SORNAK_STATUS_OK) return st;
    int32_t token = -1;
    if ((st = run_prompt(s, m, prompt, enc.t_enc, &token)) != SORNAK_STATUS_OK) return st;
    // The prompt occupies positions 0 to n_prompt - 1, so the first generated token is fed at
    // position n_prompt.
    s.kv.n_past = s.kv.n_written = n_prompt;
    // finish_result appends its segment rather than replacing the list, so an earlier result has
    // to be gone by then.
    s.clear_result();

    // The last argument is the room left in the cache: 1024 positions and a 10-token prompt leave
    // 1014.
    const int32_t budget =
        generation_budget(m.budget.ms_per_encoder_frame, enc.t_enc, kMinBudget, s.kv.n_ctx - n_prompt);
    std::vector<int32_t> out;
    // The prompt pass may already yield the end token. It is not stored in out, and the decoding
    // loop below is skipped.
    bool ended = token == hp.eos_id;
    if (!ended) out.push_back(token);
    // One token at a time: a graph per step at the current length on the CPU, one fixed-window
    // graph for the whole decode on a GPU.
    const bool per_step = !is_gpu_kind(m.backends.primary_kind);
    WindowSteps fixed;
    int32_t limit = s.kv.n_ctx;
    if (per_step) {
        reserve_steps(s, m, enc.t_enc);
    } else {
        // The sum is formed in 64 bits so that a large budget cannot overflow before decode_window
        // weighs it against the cache size.
        const int32_t window = decode_window(int64_t{budget} + n_prompt, s.kv.n_ctx);
        // The last reset on this path: the fixed graph lives in this context and serves every
        // step, so the context must stay until decoding is over.
        if (!reset_compute_context(s, kEncoderContext)) {
            finish_result(s, decode_start, out, m, params, prefix);
            return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                        "canary run: step compute context allocation failed — out of memory.");
        }
        const StepGraph g = build_step_graph(s.run_ctx, m.weights, hp, s.kv, window, enc.t_enc, s.flash_decoder);
        if (!g.graph || !g.argmax) {
            finish_result(s, decode_start, out, m, params, prefix);
            return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "canary run: build_step_graph failed");
        }
        if (!allocate(s, g.graph, kSiteFixedStep)) {
            finish_result(s, decode_start, out, m, params, prefix);
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, "canary run: step graph allocation failed — out of memory.");
        }
        fixed.open(g, n_prompt);
        // The limit never falls below the prompt, whose positions are already taken.
        limit = std::max(window, n_prompt);
    }
    // Reuses the one allocated graph for each token and maps a compute failure to the same status
    // as run_step, so greedy_steps need not know which path is in use.
    const auto fixed_step = [&](int32_t last, int32_t p, int32_t * next) {
        const ggml_status cst = fixed.step(s.run_sched, s.run_threads(), s.kv, last, p, next);
        if (cst != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "canary run: decoder step compute failed (%d)", static_cast<int>(cst));
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        return SORNAK_STATUS_OK;
    };
    // With fewer than two free positions no step is tried: a 1023-token prompt in a 1024-position
    // cache keeps its first token and is reported as truncated below.
    if (s.kv.n_ctx - n_prompt >= 2 && !ended) {
        const GreedyStep step = [&](int32_t last, int32_t p, int32_t * next) {
            return per_step ? run_step(s, m, last, p, enc.t_enc, next) : fixed_step(last, p, next);
        };
        GreedyOutcome outcome;
        // Extends out, which already holds the token from the prompt pass, so feeding starts at
        // position n_prompt.
        st = greedy_steps(s, step, n_prompt, limit, budget, hp.eos_id, "canary run", out, &outcome);
        if (st != SORNAK_STATUS_OK) {
            finish_result(s, decode_start, out, m, params, prefix);
            return st;
        }
        if (outcome.at_limit) {
            // The position of the newest token: after a 10-token prompt, five generated tokens
            // take positions 10 to 14, so p is 14.
            const int32_t p = n_prompt + static_cast<int32_t>(out.size()) - 1;
            if (per_step)
                log_message(kLogWarning, "canary run: KV cache full at n_past=%d", p);
            else
                log_message(kLogWarning, "canary run: hit max_n_kv=%d at n_past=%d", fixed.graph().window, p);
        }
        ended = outcome.ended;
        // Repetition sets both flags, which also keeps it out of the plain truncation branch
        // below.
        if (outcome.repetition) s.truncated = s.repetition = 1;
    }
    // Reached when decoding stopped without an end token, including the case where the loop was
    // skipped for lack of room.
    if (!s.repetition && !ended) {
        s.truncated = 1;
        log_message(
            kLogWarning,
            "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context "
            "(%d) before end-of-stream; the transcript may be incomplete.",
            static_cast<int>(out.size()), s.kv.n_ctx);
        // Comes before finish_result so that the published text is built from the list as this
        // call leaves it; the count logged above is the one before trimming.
        trim_repetition_at_budget(out, "canary run", kLogWarning);
    }
    finish_result(s, decode_start, out, m, params, prefix);
    // Tested first because a repetitive run also has truncated set and would otherwise be reported
    // as merely truncated.
    if (s.repetition) return SORNAK_STATUS_OUTPUT_REPETITION;
    return s.truncated ? SORNAK_STATUS_OUTPUT_TRUNCATED : SORNAK_STATUS_OK;
}

}  // namespace sornak::canary
