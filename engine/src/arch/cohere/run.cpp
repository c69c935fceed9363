// The single-utterance run: features, encoder, cross keys and values, the fixed prompt and greedy
// decoding one token at a time, by a graph per step on the CPU or one fixed-window step graph on
// a GPU.
#include <ggml-backend.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "arch/cohere/run.h"
#include "arch/cohere/graphs.h"
#include "arch/cohere/model.h"
#include "backend/device_select.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/encdec_step_io.h"
#include "decode/greedy_steps.h"
#include "decode/repetition_guard.h"
#include "fastconformer/encoder_pass.h"

namespace sornak::cohere {
namespace {

// 4 MiB. The contexts are created without allocation, so this bounds the tensor and graph
// descriptions, not the tensor data.
constexpr size_t kDecoderContextBytes = size_t{4} << 20;
// One code for each graph that gets allocated, handed on by `allocate` to the reporting allocator.
constexpr int kSiteEncoder = 1, kSiteCross = 2, kSitePrompt = 3, kSiteWindowStep = 4, kSiteStep = 5;
constexpr int32_t kDefaultContext = 1024;

// The text goes through "%s", so a percent sign in a message is printed and not read as a format.
sornak_status fail(sornak_status st, const char * text) {
    log_message(kLogError, "%s", text);
    return st;
}

void dump_encoder(const CohereEncoderGraph & g) {
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_tensor("enc.block.0.out", g.block0_out, "encoder.block0.out");
    char name[64];
    for (auto [t, index, stage] : {std::tuple{g.mid_out, g.mid_index, "encoder.block_mid.out"},
                                   std::tuple{g.last_out, g.last_index, "encoder.block_last.out"}}) {
        // Shallow encoders lack these taps. With 2 layers the middle index would be 0, so only
        // block 1 is dumped here; with 48 layers it is blocks 23 and 47.
        if (!t) continue;
        std::snprintf(name, sizeof name, "enc.block.%d.out", index);
        dump_tensor(name, t, stage);
    }
    dump_tensor("enc.final", g.final, "encoder.final");
    dump_tensor("enc_dec_proj.out", g.output, "encoder.enc_dec_proj");
}

void dump_decoder(const CohereDecoderGraph & g) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
    dump_block_outputs("dec", "decoder", g.block_out);
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// Reads the encoder output from `s.enc_host`, not from the encoder graph, because the new context
// frees that graph. It must run before `run_prompt`, whose cross attention reads what is stored
// here.
sornak_status fill_cross_kv(CohereSession & s, const CohereModel & m, int t_enc) {
    if (!new_compute_ctx(s, kDecoderContextBytes))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "cohere run: ggml_init for cross_kv failed — out of memory.");
    const CohereCrossKvGraph g = build_cross_kv_graph(s.run_ctx, m.weights, m.hparams, s.kv, t_enc);
    if (!g.graph) return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "cohere run: build_cross_kv_graph failed");
    if (!allocate(s, g.graph, kSiteCross))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "cohere run: cross_kv graph allocation failed — out of memory.");
    const ggml_status cst = compute_cross_kv(s.run_sched, s.run_threads(), g, s.enc_host, s.kv);
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "cohere run: cross_kv compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// The prompt pass; the first generated token goes to *first.
sornak_status run_prompt(CohereSession & s, const CohereModel & m, const std::vector<int32_t> & prompt, int t_enc,
                         int32_t * first) {
    if (!new_compute_ctx(s, kDecoderContextBytes))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "cohere run: ggml_init for decoder prompt failed — out of memory.");
    const int n = static_cast<int>(prompt.size());
    // Dumping needs every row, so it turns off the last-row shortcut and with it the in-graph
    // arg-max. The token is then picked on the host from the last row of logits.
    const bool dumping = dump_enabled();
    const CohereDecoderGraph g =
        build_decoder_graph_kv(s.run_ctx, m.weights, m.hparams, s.kv, n, 0, t_enc, !dumping, s.decoder_flash);
    if (!g.logits || !g.graph)
        return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "cohere run: build_decoder_graph_kv (prompt) failed");
    if (!allocate(s, g.graph, kSitePrompt))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "cohere run: decoder prompt graph allocation failed — out of memory.");
    // The inputs have no memory until the graph is allocated, so the upload has to sit between
    // `allocate` and the compute. The prompt starts at position 0, as the builder's `n_past` says.
    upload_prompt(g.token_ids, g.pos_ids, g.causal_mask, prompt);
    const ggml_status cst = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "cohere run: decoder prompt compute failed (%d)", static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    if (dumping) dump_decoder(g);
    // The arg-max of the raw logits: a log-softmax would not move it.
    *first = g.argmax ? read_i32(g.argmax) : last_row_argmax(g.logits_raw);
    return SORNAK_STATUS_OK;
}

// One decoder step after the prompt: a graph built per step on CPU kinds, one fixed-window graph
// for the whole decode on GPU kinds.
class Stepper {
  public:
    // Keeps references to the session and the model, so it must not outlive the run that made it.
    // `prepare` has to succeed before `limit` or `step` is used.
    Stepper(CohereSession & s, const CohereModel & m, int t_enc) : s_(s), m_(m), t_enc_(t_enc) {}

    // Prepares the per-step path (CPU kinds) or the fixed-window graph (GPU kinds); the decode
    // stops before position limit().
    sornak_status prepare(bool per_step, int32_t budget) {
        per_step_ = per_step;
        if (per_step) {
            // Reserves the scheduler for the longest one-token graph; a failure is left to the steps.
            if (!new_compute_ctx(s_, kDecoderContextBytes)) return SORNAK_STATUS_OK;
            const CohereDecoderGraph g = build_decoder_graph_kv(s_.run_ctx, m_.weights, m_.hparams, s_.kv, 1,
                                                                s_.kv.n_ctx - 1, t_enc_, true, s_.decoder_flash);
            // The probe graph sits at position n_ctx − 1, so its one token attends over all n_ctx
            // cache positions, the longest span a step can have. Nothing is computed, and the
            // result is ignored because each step allocates for itself anyway.
            if (g.graph) ggml_backend_sched_reserve(s_.run_sched, g.graph);
            limit_ = s_.kv.n_ctx;
            return SORNAK_STATUS_OK;
        }
        // The window is settled once, from the budget, because the shape of this graph cannot
        // change between steps.
        const int32_t window = step_window(budget, s_.kv.n_ctx);
        if (!new_compute_ctx(s_, kEncoderContextBytes))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, "cohere run: new_compute_ctx failed (step) — out of memory.");
        // This graph lives in the session's run context for the whole decode. A call to
        // `new_compute_ctx` or `allocate` between steps would destroy it or drop its memory.
        const CohereStepGraph g =
            build_step_graph(s_.run_ctx, m_.weights, m_.hparams, s_.kv, window, t_enc_, s_.decoder_flash);
        if (!g.graph || !g.argmax) return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "cohere run: build_step_graph failed");
        if (!allocate(s_, g.graph, kSiteWindowStep))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, "cohere run: step graph allocation failed — out of memory.");
        // The prompt already fills the first ten cache positions, so stepping opens from there.
        fixed_.open(g, kPromptTokens);
        // `run` gets here only with at least 12 cache positions, so the window is the larger
        // value. The maximum keeps the limit from falling below the position where decoding
        // starts.
        limit_ = std::max(window, kPromptTokens);
        return SORNAK_STATUS_OK;
    }

    int32_t limit() const { return limit_; }

    // Token `last` at position p; the next token goes to *next.
    sornak_status step(int32_t last, int32_t p, int32_t * next) {
        return per_step_ ? graph_step(last, p, next) : window_step(last, p, next);
    }

  private:
    // The span grows by one position each step, so the graph is rebuilt with `p` as its past
    // length. The previous step's graph is freed first, and nothing but the cache and the token
    // carries over.
    sornak_status graph_step(int32_t last, int32_t p, int32_t * next) {
        if (!new_compute_ctx(s_, kDecoderContextBytes))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, "cohere run: decoder step ggml_init failed");
        const CohereDecoderGraph g =
            build_decoder_graph_kv(s_.run_ctx, m_.weights, m_.hparams, s_.kv, 1, p, t_enc_, true, s_.decoder_flash);
        if (!g.logits || !g.graph || !g.argmax)
            return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "cohere run: decoder step graph build failed");
        if (!allocate(s_, g.graph, kSiteStep))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, "cohere run: step graph allocation failed — out of memory.");
        const ggml_status cst = compute_token_step(s_.run_sched, s_.run_threads(), g.graph, g.token_ids, g.pos_ids,
                                                   g.argmax, last, p, s_.kv, next);
        if (cst != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "cohere run: decoder step compute failed (%d)", static_cast<int>(cst));
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        return SORNAK_STATUS_OK;
    }

    // No build or allocation happens here: the graph from `prepare` is run again with a new token
    // and position.
    sornak_status window_step(int32_t last, int32_t p, int32_t * next) {
        const ggml_status cst = fixed_.step(s_.run_sched, s_.run_threads(), s_.kv, last, p, next);
        if (cst != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "cohere run: step compute failed (%d, n_past=%d)", static_cast<int>(cst), p);
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        return SORNAK_STATUS_OK;
    }

    CohereSession & s_;
    const CohereModel & m_;
    const int t_enc_;
    bool per_step_ = true;
    int32_t limit_ = 0;
    WindowSteps fixed_;
};

}  // namespace

// Every tensor handle from the previous context dangles after this call, so whatever is still
// needed must be copied out first. `enc_out` is cleared for that reason. If creation fails,
// `run_ctx` is null and the next call has nothing to free.
bool new_compute_ctx(CohereSession & s, size_t bytes) {
    if (s.run_ctx) ggml_free(s.run_ctx);
    s.enc_out = nullptr;
    s.run_ctx = ggml_init({bytes, nullptr, true});
    return s.run_ctx != nullptr;
}

// The scheduler must be reset before it takes another graph. The reset drops the previous graph's
// allocation, so its outputs have to be read before this call.
bool allocate(CohereSession & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "cohere", site, 0);
}

// A null language means "en", and the language tag fills two of the ten places: "fr" puts "<|fr|>"
// in both. On success the list has `kPromptTokens` ids, so an empty result can only mean failure.
std::vector<int32_t> build_prompt(const CohereModel & m, const char * language, std::string * missing) {
    const std::string tag = std::string("<|") + (language ? language : "en") + "|>";
    const std::string pieces[kPromptTokens] = {
        "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
        "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    std::vector<int32_t> ids;
    for (const std::string & piece : pieces) {
        // The lookup takes the whole piece, so a language without a tag in the vocabulary ends
        // here and its tag is handed back through `missing`.
        const int32_t id = m.vocab.find(piece);
        if (id < 0) {
            if (missing) *missing = piece;
            return {};
        }
        ids.push_back(id);
    }
    return ids;
}

// A session can lower the model's limit but not raise it. With a model limit of 1024, a request
// for 448 gives 448, one for 4096 gives 1024, and zero or less also gives 1024.
int32_t cache_context(const CohereHParams & hp, int32_t session_n_ctx) {
    const int32_t s = hp.dec_max_seq_len > 0 ? hp.dec_max_seq_len : kDefaultContext;
    return session_n_ctx <= 0 ? s : std::min(s, session_n_ctx);
}

// Allows 12 tokens per second of audio, with a floor of 512, capped by the room left after the
// prompt. At 80 ms per frame, 1000 frames are 80 s and give 960 tokens; 125 frames are 10 s, whose
// 120 is raised to 512. With a cache of 400 positions the result is 390.
int32_t generation_budget(const CohereModel & m, int t_enc, int32_t n_ctx) {
    int64_t budget = t_enc;
    if (m.budget.ms_per_encoder_frame > 0.0) {
        const double b = m.budget.ms_per_encoder_frame * t_enc / 1000.0 * 12.0;
        // Clamped while still a double, because converting a value outside the integer's range is
        // undefined.
        budget = b <= 0.0 ? 0 : static_cast<int64_t>(std::min(b, static_cast<double>(INT_MAX)));
    }
    if (budget <= 512) budget = 512;
    // The outer maximum gives 0 when the cache is shorter than the prompt, where the subtraction
    // goes negative.
    return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(budget, int64_t{n_ctx} - kPromptTokens), 0));
}

// Doubles from 1024 until prompt and budget fit: a budget of 960 needs 970 positions and gets
// 1024, while 1500 needs 1510 and gets 2048.
int32_t step_window(int32_t budget, int32_t n_ctx) {
    int64_t window = 1024;
    while (window < int64_t{std::max(budget, 0)} + kPromptTokens) window *= 2;
    // The window cannot exceed the cache it reads. A budget from `generation_budget` still fits
    // after this cap, since it was already limited to n_ctx minus the prompt.
    return static_cast<int32_t>(std::min<int64_t>(window, n_ctx));
}

// On success the output is in `host`, which outlives the graph, and `*t_enc` holds the frame count
// that sizes the cross part of the cache. `who` prefixes the log messages so callers can be told
// apart.
sornak_status encode_to_host(CohereSession & s, const CohereModel & m, const std::vector<float> & mel, int n_frames,
                             const char * who, std::vector<float> & host, int * t_enc, int64_t * encode_us) {
    const CohereHParams & hp = m.hparams;
    if (n_frames <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (!new_compute_ctx(s, kEncoderContextBytes)) {
        log_message(kLogError, "%s: ggml_init for compute_ctx failed — out of memory.", who);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const CohereEncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, hp, n_frames, attention_precision(s.kv_type),
                                                     s.encoder_flash, m.backend_name.c_str());
    if (!g.mel_in || !g.output || !g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // `allocate` needs the scheduler, so it is ensured first. The later cross, prompt and step
    // graphs of the run use the same one.
    if (const sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "cohere run");
        st != SORNAK_STATUS_OK)
        return st;
    if (!allocate(s, g.graph, kSiteEncoder)) {
        log_message(kLogError, "%s: encoder graph allocation failed — out of memory.", who);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // The frame count is supplied by the encoder pass, so the table is filled on request. The
    // returned reference points at the session's buffer and holds until the next fill.
    const PosTableFill pos_table = [&](int t) -> const std::vector<float> & {
        fill_pos_table(hp, t, s.pos_table, s.inv_freq);
        return s.pos_table;
    };
    const ggml_status cst = compute_encoder(s.run_sched, s.run_threads(), {g.graph, g.mel_in, g.pos_emb_in}, mel.data(),
                                            true, pos_table, encode_us);
    if (cst != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: encoder graph compute failed (%d)", who, static_cast<int>(cst));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // The dump must happen while the encoder graph is still allocated, before the next context or
    // scheduler reset.
    if (dump_enabled()) dump_encoder(g);
    s.enc_out = g.output;
    int width = 0;
    return encoder_output_to_host(g.output, who, host, &width, t_enc);
}

// Removes one space at most: "  a" becomes " a". Empty text is returned unchanged.
std::string without_leading_space(const std::string & raw) {
    return !raw.empty() && raw.front() == ' ' ? raw.substr(1) : raw;
}

// Stages run in a fixed order, each one leaving its result in the session for the next. Errors up
// to the first generated token return directly; later ones go through `finish`, so the tokens
// decoded by then still reach the result.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    auto * session = dynamic_cast<CohereSession *>(base);
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const CohereModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    CohereSession & s = *session;
    const CohereModel & m = *model;
    const CohereHParams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    if (!m.frontend)
        return fail(SORNAK_STATUS_INVALID_ARGUMENT, "cohere run: model has no MelFrontend (load skipped?)");

    int n_frames = 0, n_mels = 0;
    int64_t t0 = now_us();
    const int fst =
        m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "cohere run: MelFrontend::compute failed (%s)", sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    s.frontend_us = now_us() - t0;
    // The length can be judged only once the front end has given the frame count, and it is
    // checked here so that over-long input does not reach the encoder.
    sornak_status st = check_encoder_length(n_frames, hp.enc_subsampling_factor, hp.enc_pos_emb_max_len,
                                            m.caps.max_audio_ms, "cohere run: input");
    if (st != SORNAK_STATUS_OK) return st;
    int t_enc = 0;
    st = encode_to_host(s, m, s.mel, n_frames, "cohere run", s.enc_host, &t_enc, &s.encode_us);
    if (st != SORNAK_STATUS_OK) return st;

    std::string missing;
    const std::vector<int32_t> prompt = build_prompt(m, params ? params->language : nullptr, &missing);
    if (prompt.empty()) {
        log_message(kLogError, "cohere run: unknown prompt token '%s'", missing.c_str());
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }

    // The cache is reused only at exactly this run's shape: one left by a batched run has other
    // sequences and another window, which would change where this decode stops.
    const int32_t context = cache_context(hp, s.n_ctx);
    if (encdec_kv_cache_fits(s.kv, 1, t_enc, context)) {
        // Either branch leaves a cache of the right shape but not this run's contents:
        // `fill_cross_kv` and the prompt pass write those below.
        encdec_kv_cache_rewind(&s.kv, false);
    } else {
        // F32 is used only when the session asks for it; every other setting gives F16.
        const ggml_type type = s.kv_type == SORNAK_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!kv_cache_init(&s.kv, m.backends.primary, context, t_enc, hp.dec_hidden, hp.dec_n_layers, type))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                        "cohere run: KV cache allocation failed — out of memory. Lower sornak_session_params.n_ctx or "
                        "shorten the audio.");
    }

    const int64_t decode_start = now_us();
    std::vector<int32_t> out;
    // Captures `out` by reference, so it must be called after the last change to the tokens. It
    // also closes the decode timing, which includes the cross and prompt passes.
    const auto finish = [&](sornak_status status) {
        s.decode_us = now_us() - decode_start;
        fill_result(s, m, out);
        return status;
    };
    if ((st = fill_cross_kv(s, m, t_enc)) != SORNAK_STATUS_OK) return st;
    int32_t token = -1;
    if ((st = run_prompt(s, m, prompt, t_enc, &token)) != SORNAK_STATUS_OK) return st;
    // The prompt fills positions 0 to 9. The first generated token is not in the cache yet; the
    // first step feeds it at position 10.
    s.kv.n_past = s.kv.n_written = kPromptTokens;
    s.clear_result();

    const int32_t budget = generation_budget(m, t_enc, s.kv.n_ctx);
    bool ended = token == hp.eos_id;
    // The end token is kept out of the output, so an utterance that ends at once yields no tokens.
    if (!ended) out.push_back(token);
    // Stepping needs at least two free positions after the prompt, so 12 in all. With 11 only the
    // token from the prompt pass is kept, and the run is reported as truncated below.
    if (s.kv.n_ctx - kPromptTokens >= 2 && !ended) {
        Stepper stepper(s, m, t_enc);
        if ((st = stepper.prepare(!is_gpu_kind(m.backends.primary_kind), budget)) != SORNAK_STATUS_OK)
            return finish(st);
        const GreedyStep step = [&](int32_t last, int32_t p, int32_t * next) { return stepper.step(last, p, next); };
        GreedyOutcome outcome;
        st = greedy_steps(s, step, kPromptTokens, stepper.limit(), budget, hp.eos_id, "cohere run", out, &outcome);
        if (st != SORNAK_STATUS_OK) return finish(st);
        ended = outcome.ended;
        // A repetition stop counts as a truncation too, so both flags are set. The later checks
        // test `repetition` to tell the two apart.
        if (outcome.repetition) s.truncated = s.repetition = 1;
    }
    // Also reached when the loop above was skipped for lack of room, not only when it ran out of
    // budget.
    if (!s.truncated && !ended) {
        s.truncated = 1;
        log_message(kLogWarning,
                    "cohere run: output truncated at %d tokens — decode reached the context/budget before "
                    "end-of-stream; transcript may be incomplete.",
                    static_cast<int>(out.size()));
    }
    // Trimming has to precede `finish`, which builds the result from `out`. It is skipped when the
    // repetition stop has already been flagged.
    if (s.truncated && !s.repetition) trim_repetition_at_budget(out, "cohere run", kLogWarning);
    finish(SORNAK_STATUS_OK);
    // Tested before `truncated`, which is set as well in this case and would otherwise hide the
    // more specific status.
    if (s.repetition) return SORNAK_STATUS_OUTPUT_REPETITION;
    return s.truncated ? SORNAK_STATUS_OUTPUT_TRUNCATED : SORNAK_STATUS_OK;
}

}  // namespace sornak::cohere
