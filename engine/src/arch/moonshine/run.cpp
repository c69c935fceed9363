// The single-utterance run: encoder over the raw samples, cross keys and values, then greedy
// decoding from the start token until the end token, the position cap or the repetition guard.
#include "arch/moonshine/run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "backend/device_select.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/repetition_guard.h"

namespace sornak::moonshine {
namespace {

// Sizes in bytes, 8 MiB or 4 MiB, of the context in which a stage describes its graph. Tensor data
// is not counted, since the builders work in a no-allocation context and the scheduler provides
// the buffers.
constexpr size_t kEncoderContext = size_t{8} << 20;
constexpr size_t kCrossContext = size_t{4} << 20;
constexpr size_t kDecoderContext = size_t{4} << 20;
constexpr size_t kStepContext = size_t{8} << 20;
constexpr int kSiteEncoder = 1, kSiteCross = 2, kSiteDecoder = 3, kSiteStep = 4;
constexpr const char * kStage = "moonshine";

sornak_status fail(sornak_status st, const char * text) {
    log_message(kLogError, "%s", text);
    return st;
}

// Resetting the scheduler drops the previous graph's allocation, so one graph is live at a time.
// Inputs can be set once this succeeds, and whatever is needed from a graph must be read back
// before the next call.
bool allocate(sornak_session & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "moonshine", site, 0);
}

void set_i32(ggml_tensor * t, int32_t value) { ggml_backend_tensor_set(t, &value, 0, sizeof value); }

int32_t read_token(const ggml_tensor * t) {
    int32_t id = -1;
    ggml_backend_tensor_get(t, &id, 0, sizeof id);
    return id;
}

// The index of the largest value of the last row, the first of equal maxima.
int32_t last_row_argmax(const ggml_tensor * logits) {
    // Fetches one row instead of the whole tensor. With 3 rows of 32768 floats, nb[1] is 131072
    // and the read starts at byte 262144. The logits must be F32, as the row is copied straight
    // into floats.
    const int64_t v = logits->ne[0], rows = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(v));
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(rows - 1) * logits->nb[1],
                            row.size() * sizeof(float));
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Has to run after the compute and before the next allocate, while the tapped tensors still hold
// this graph's values.
void dump_encoder(const EncoderGraph & g) {
    const std::pair<const char *, ggml_tensor *> taps[] = {{"enc.audio.in", g.audio_in},
                                                           {"enc.conv1.out", g.conv1_out},
                                                           {"enc.groupnorm.out", g.groupnorm_out},
                                                           {"enc.conv2.out", g.conv2_out},
                                                           {"enc.conv3.out", g.conv3_out}};
    for (const auto & [name, t] : taps) dump_tensor(name, t, kStage);
    char name[64];
    for (size_t l = 0; l < g.block_outs.size(); ++l) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
        dump_tensor(name, g.block_outs[l], kStage);
    }
    dump_tensor("enc.final", g.output, kStage);
}

void dump_decoder(const DecoderGraph & g) {
    dump_tensor("dec.token_emb", g.token_emb, kStage);
    dump_tensor("dec.embed_sum", g.embed_sum, kStage);
    char name[64];
    for (size_t l = 0; l < g.block_outs.size(); ++l) {
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        dump_tensor(name, g.block_outs[l], kStage);
    }
    dump_tensor("dec.out_before_head", g.out_before_head, kStage);
    dump_tensor("dec.logits_raw", g.logits_raw, kStage);
    dump_tensor("dec.logits", g.logits, kStage);
}

// What a decode step needs and advances.
struct DecodeState {
    MoonshineSession & s;
    const MoonshineModel & m;
    int t_enc = 0;
    // Produced tokens in order; the start token and the end token are not stored.
    std::vector<int32_t> tokens;
    // The newest produced token, which is the input of the next step; it may be the end token.
    int32_t last = -1;
    // The position the next input token will take, which is also the number of self rows filled so
    // far: 1 after the start token.
    int32_t position = 0;
};

// One token through the per-token decoder graph at `position`; the produced token goes to
// state.last and the position advances.
sornak_status run_decoder_step(DecodeState & state, int32_t position, int32_t token, bool first,
                               const char * dump_name) {
    MoonshineSession & s = state.s;
    if (!s.reset_run_context(kDecoderContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (step) — out of memory.");
    // The first step asks for no argmax in the graph and picks its token on the host from the
    // logits; later steps have the graph compute it, so a single integer is read back.
    const DecoderGraph g = build_decoder_graph_kv(s.run_ctx, state.m.weights, state.m.hparams, s.kv, 1, position,
                                                  state.t_enc, !first, s.flash_decoder);
    // A missing argmax is an error just for the steps that requested one.
    if (!g.graph || !g.logits || (!first && !g.argmax)) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteDecoder))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "moonshine run: step graph allocation failed — out of memory.");
    set_i32(g.token_ids, token);
    set_i32(g.pos_ids, position);
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "moonshine run: decoder compute failed (n_past=%d)", position);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    if (first && dump_enabled()) dump_decoder(g);
    if (!first && dump_name) dump_tensor(dump_name, g.logits, kStage);
    state.last = first ? last_row_argmax(g.logits) : read_token(g.argmax);
    // Advanced after the compute has succeeded, so the counters do not include a row from a failed
    // step. A token at position 0 leaves one valid row and makes 1 the next position.
    s.kv.n_past = s.kv.n_written = position + 1;
    state.position = position + 1;
    return SORNAK_STATUS_OK;
}

// Needs s.t_enc and s.enc_host from encode_samples and a cache already shaped for that many
// frames, because the graph writes its results into the cache's cross rows.
sornak_status fill_cross_kv(MoonshineSession & s, const MoonshineModel & m) {
    if (!s.reset_run_context(kCrossContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
    const CrossKvGraph g = build_cross_kv_graph(s.run_ctx, m.weights, m.hparams, s.kv, s.t_enc);
    if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteCross))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "moonshine run: cross_kv graph allocation failed — out of memory.");
    // The byte count comes from the graph's tensor, so enc_host must hold at least that much: 40
    // frames of width 288 are 11520 floats, or 46080 bytes.
    ggml_backend_tensor_set(g.encoder_out, s.enc_host.data(), 0, ggml_nbytes(g.encoder_out));
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, "moonshine run: cross_kv compute failed");
    // Set after the compute, so a failed run does not mark half-written cross rows as ready.
    s.kv.cross_ready = true;
    return SORNAK_STATUS_OK;
}

// Appends a produced token and asks the repetition guard; true when it stops the decode.
bool append(DecodeState & state) {
    // The token is added before the guard is asked, so the guard judges the sequence including it.
    // Setting both flags lets run tell this stop from one at the position cap.
    state.tokens.push_back(state.last);
    if (!stop_on_repetition(state.tokens, "moonshine run", kLogWarning)) return false;
    state.s.truncated = state.s.repetition = 1;
    return true;
}

// The rest of the decode, one graph per token. *ended says whether the end token came.
sornak_status decode_per_token(DecodeState & state, bool * ended) {
    // With max_position 194 the first token comes from position 0 and this loop feeds positions 1
    // to 193, so at most 194 tokens are produced. When the guard stops the decode, *ended keeps
    // the caller's false.
    const MoonshineHParams & hp = state.m.hparams;
    while (state.last != hp.eos_id && state.position < hp.max_position) {
        if (state.s.abort_requested()) return SORNAK_STATUS_ABORTED;
        const char * dump_name = state.position == 20 ? "dec.logits_raw.gen20" : nullptr;
        const sornak_status st = run_decoder_step(state, state.position, state.last, false, dump_name);
        if (st != SORNAK_STATUS_OK) return st;
        // The end token ends the loop without being stored, and the guard does not see it.
        if (state.last != hp.eos_id && append(state)) return SORNAK_STATUS_OK;
    }
    *ended = state.last == hp.eos_id;
    return SORNAK_STATUS_OK;
}

// The rest of the decode through one step graph over a fixed window of self rows.
sornak_status decode_with_step_graph(DecodeState & state, bool * ended) {
    // Builds and allocates one graph, then reuses it by rewriting four inputs per token: the
    // token, its position, the cache row to write and the mask. This avoids the rebuild and
    // allocation that run_decoder_step does for each token.
    MoonshineSession & s = state.s;
    const MoonshineHParams & hp = state.m.hparams;
    *ended = state.last == hp.eos_id;
    // The window may not exceed the rows the cache has: with 194 rows and max_position 194 it is
    // min(194, 256) = 194.
    const int window = std::min(s.kv.n_ctx, batched_context(hp));
    if (!s.reset_run_context(kStepContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (step) — out of memory.");
    const StepGraph g = build_step_graph(s.run_ctx, state.m.weights, hp, s.kv, window, state.t_enc, s.flash_decoder);
    if (!g.graph || !g.argmax) return fail(SORNAK_STATUS_GGUF_LOAD_ERROR, "moonshine run: build_step_graph failed");
    if (!allocate(s, g.graph, kSiteStep))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "moonshine run: step graph allocation failed — out of memory.");
    // One F16 entry per self row: 0 leaves a row visible and minus infinity hides it, which keeps
    // attention off rows this decode has not written.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
    // Opens the rows already filled, here row 0 from the start token; the min keeps the fill
    // inside the vector.
    std::fill_n(mask.begin(), std::min(state.position, window), ggml_fp32_to_fp16(0.0f));
    while (!*ended && state.position < hp.max_position) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        const int32_t p = state.position;
        // Keeps the row index and the mask write below within the window. Leaving here with *ended
        // false makes run report the output as truncated.
        if (p >= window) {
            log_message(kLogInfo, "moonshine run: hit max_n_kv=%d at n_past=%d", window, p);
            break;
        }
        // Widened to 64 bits because the upload below copies sizeof row bytes into the index
        // tensor.
        const int64_t row = p;
        set_i32(g.token_id, state.last);
        set_i32(g.pos_id, p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        // The token's own row is opened before the compute so that it can attend to itself. Rows
        // stay open afterwards: at p = 5, rows 0 to 5 are visible.
        mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "moonshine run: step compute failed (n_past=%d)", p);
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        // Kept in step with the rows actually written, as in run_decoder_step.
        s.kv.n_past = s.kv.n_written = p + 1;
        state.position = p + 1;
        state.last = read_token(g.argmax);
        if (state.last == hp.eos_id) {
            *ended = true;
        } else if (append(state)) {
            return SORNAK_STATUS_OK;
        }
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

// True for CPU and accelerator back ends and when there is no primary kind; any other kind decodes
// through the reusable step graph.
bool decodes_per_token(const MoonshineModel & model) {
    const int kind = model.backends.primary_kind;
    return kind == kBackendNone || kind == kBackendCpu || kind == kBackendAccel;
}

// Leaves its result in s.t_enc and s.enc_host, both updated after a successful compute. The host
// copy is needed because the next allocate gives up the buffers that hold g.output.
sornak_status encode_samples(MoonshineSession & s, const MoonshineModel & m, const float * pcm, int n_samples,
                             const EncodeTexts & texts, int64_t * compute_us) {
    if (!s.reset_run_context(kEncoderContext)) return fail(SORNAK_STATUS_OUT_OF_MEMORY, texts.context);
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, m.hparams, n_samples, s.flash_encoder);
    if (!g.graph || !g.audio_in || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // The encoder is the first graph of a run, so the scheduler is ensured here; the cross and
    // decode stages use s.run_sched without checking it.
    if (s.ensure_run_scheduler(m.backends.backends, SessionCore::kRunSchedulerNodes, "moonshine run") !=
        SORNAK_STATUS_OK)
        return SORNAK_STATUS_BACKEND_ERROR;
    if (!allocate(s, g.graph, kSiteEncoder)) return fail(SORNAK_STATUS_OUT_OF_MEMORY, texts.allocation);
    ggml_backend_tensor_set(g.audio_in, pcm, 0, ggml_nbytes(g.audio_in));
    std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
    for (int i = 0; i < g.t_enc; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, ggml_nbytes(g.pos_ids));
    // Times the compute alone, without building, allocation or upload; *compute_us is left
    // untouched on failure.
    const int64_t t0 = now_us();
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        // The compute text may be null, for a caller that wants no message from here.
        if (texts.compute) log_message(kLogError, "%s", texts.compute);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    *compute_us = now_us() - t0;
    if (dump_enabled()) dump_encoder(g);
    s.t_enc = g.t_enc;
    // dec_d_model equals the encoder width, which validate enforces, so this matches the output's
    // D × T_enc floats.
    s.enc_host.resize(static_cast<size_t>(g.t_enc) * static_cast<size_t>(m.hparams.dec_d_model));
    ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    return SORNAK_STATUS_OK;
}

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params *) {
    auto * session = dynamic_cast<MoonshineSession *>(base);
    if (!session || !pcm || n_samples <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const MoonshineModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    MoonshineSession & s = *session;
    const MoonshineModel & m = *model;
    const MoonshineHParams & hp = m.hparams;
    // Tested before clear_result, so a run aborted at this point leaves the session's earlier
    // result in place.
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    s.clear_result();
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const int64_t start = now_us();

    int64_t compute_us = 0;
    const EncodeTexts texts = {"moonshine run: compute context allocation failed (encoder) — out of memory.",
                               "moonshine run: encoder graph allocation failed — out of memory.",
                               "moonshine run: encoder compute failed"};
    sornak_status st = encode_samples(s, m, pcm, n_samples, texts, &compute_us);
    if (st != SORNAK_STATUS_OK) return st;
    // Comes after the encoder because the cross length is the frame count it produced, and before
    // fill_cross_kv, which writes into this cache.
    st = prepare_cache(&s.kv, m.backends.primary, hp, s.t_enc, kv_element_type(s.kv_type));
    if (st != SORNAK_STATUS_OK) return st;
    if ((st = fill_cross_kv(s, m)) != SORNAK_STATUS_OK) return st;
    // Covers cache preparation and the cross keys and values as well as the encoder, unlike
    // compute_us.
    s.encode_us = now_us() - start;

    const int64_t decode_start = now_us();
    DecodeState state{s, m, s.t_enc, {}, -1, 0};
    // The start token goes in at position 0 and yields the first token of the transcript. It uses
    // the per-token graph on every back end, so the step graph starts with one row filled.
    if ((st = run_decoder_step(state, 0, hp.decoder_start_id, true, nullptr)) != SORNAK_STATUS_OK) return st;
    bool ended = state.last == hp.eos_id;
    if (!ended) {
        state.tokens.push_back(state.last);
        // Dumping forces the per-token path, because the step graph path has no dump calls.
        st = decodes_per_token(m) || dump_enabled() ? decode_per_token(state, &ended)
                                                    : decode_with_step_graph(state, &ended);
        if (st != SORNAK_STATUS_OK) return st;
    }
    s.decode_us = now_us() - decode_start;
    // Neither the end token nor the guard stopped the decode, so it ran out of positions.
    if (!ended && !s.repetition) {
        s.truncated = 1;
        log_message(kLogWarning,
                    "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                    "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. "
                    "See sornak_capabilities.max_audio_ms.",
                    static_cast<int>(state.tokens.size()), hp.max_position);
        trim_repetition_at_budget(state.tokens, "moonshine run", kLogWarning);
    }
    // The transcript is written for truncated and repetitive output too; the status returned below
    // tells the caller to treat it with care.
    write_transcript(s, m, state.tokens);
    // Tested first because append sets truncated along with repetition; in the other order a
    // repetition would be returned as plain truncation.
    if (s.repetition) return SORNAK_STATUS_OUTPUT_REPETITION;
    return s.truncated ? SORNAK_STATUS_OUTPUT_TRUNCATED : SORNAK_STATUS_OK;
}

}  // namespace sornak::moonshine
