// The batched run: features of all utterances in parallel, one subsampling pass and one encoder
// graph over all of them padded to the longest, then the family's batched prefill and the core's
// batched greedy decoder. What cannot go batched goes one utterance at a time.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/qwen3_asr/run.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/whole_text_result.h"

namespace sornak::qwen3_asr {
namespace {

using speech_llm::BatchUtterance;

// The subsampler's graphs and the encoder graph are both built between one context reset and the
// next, so this size has to cover them together.
constexpr size_t kEncoderContextMib = 16;
constexpr size_t kSchedulerNodes = 16384;
constexpr int kSiteEncoder = 111, kSitePrefill = 112, kSiteStep = 113;

// The attention mask of the padded batch: in every row of utterance v the first max(N_v, 1)
// columns are open.
template <class T>
std::vector<T> batch_mask(const std::vector<BatchUtterance> & u, int64_t p, T open, T closed) {
    // Everything starts closed, so the loops only write the open columns. With p = 4 and two audio
    // tokens, each of the four rows reads open, open, closed, closed.
    std::vector<T> mask(static_cast<size_t>(p * p) * u.size(), closed);
    for (size_t v = 0; v < u.size(); ++v) {
        // One column stays open even for an invalid or empty utterance, because a softmax over a
        // row that is all minus infinity yields NaN.
        const int64_t visible = std::max<int64_t>(u[v].valid ? u[v].prompt.n_audio() : 0, 1);
        // Rows past the utterance's own tokens are opened too, for the same reason. Row r of
        // utterance v starts at (v × p + r) × p: with p = 4, v = 1 and r = 2 that is element 24.
        for (int64_t r = 0; r < p; ++r)
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>((static_cast<int64_t>(v) * p + r) * p), visible,
                        open);
    }
    return mask;
}

// Features, subsampler and encoder of every utterance; each valid entry gets its N_i audio rows
// (its prompt holds only the placeholders until the caller builds it).
sornak_status encode_all_batched(QwenAsrSession & s, const QwenAsrModel & m, const float * const * pcm,
                                 const int * n_samples, int32_t max_audio_tokens, std::vector<BatchUtterance> & u,
                                 speech_llm::BatchEncodeTimes * times) {
    const Hparams & hp = m.hparams;
    times->mel_us += speech_llm::compute_batch_features(s, *m.frontend, pcm, n_samples, u, "qwen3_asr run_batch");
    // Indexed like `u`; entries of invalid utterances keep their default value and are never read
    // below.
    std::vector<ChunkGeometry> geo(u.size());
    int32_t c_max = 1;
    bool any = false;
    for (size_t i = 0; i < u.size(); ++i) {
        BatchUtterance & x = u[i];
        if (!x.valid) continue;
        geo[i] = chunk_geometry(x.n_frames, hp);
        if (geo[i].n_chunks < 1) {
            log_message(kLogError, "qwen3_asr run_batch: utterance %d: encoder timing is degenerate (n_mel_frames=%d)",
                        static_cast<int>(i), x.n_frames);
            // A failure here belongs to this utterance alone: its slot stays in the batch as
            // padding, and the status is reported with the other results.
            x.valid = false;
            x.status = SORNAK_STATUS_GGUF_LOAD_ERROR;
            continue;
        }
        // Checked before c_max is raised, so an utterance that cannot be decoded does not widen
        // the padding of the others. The limit leaves out the context prompt, which the caller
        // weighs per utterance afterwards.
        if (geo[i].n_audio > max_audio_tokens) {
            log_message(kLogError,
                        "qwen3_asr run_batch: utterance %d input too long — %d audio tokens, at most %d fit the "
                        "context with the prompt and output. See sornak_capabilities.max_audio_ms.",
                        static_cast<int>(i), geo[i].n_audio, max_audio_tokens);
            x.valid = false;
            x.status = SORNAK_STATUS_INPUT_TOO_LONG;
            continue;
        }
        x.prompt = speech_llm::AudioPrompt{};
        // The mask and the final slicing both take N_i from prompt.n_audio(), so the placeholders
        // have to be in place before either runs.
        x.prompt.add_audio(hp.audio_token_id, geo[i].n_audio);
        c_max = std::max(c_max, geo[i].n_chunks);
        any = true;
    }
    // Still OK, since each entry carries its own status; the caller then finds no valid prompt and
    // stores only those statuses.
    if (!any) return SORNAK_STATUS_OK;
    // Has to come before the subsampler and the encoder graph, which both allocate their tensors
    // in this context.
    if (reset_compute_ctx(s, kEncoderContextMib) != SORNAK_STATUS_OK) {
        log_message(kLogError, "qwen3_asr run_batch: ggml_init for compute_ctx failed");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "qwen3_asr run_batch");
    if (st != SORNAK_STATUS_OK) return st;

    const int32_t n = static_cast<int32_t>(u.size());
    // Floats in one chunk, mel bins × 2w: 128 bins with a window of 50 would give 128 × 100 =
    // 12800.
    const size_t chunk_in = static_cast<size_t>(hp.num_mel_bins) * 2 * static_cast<size_t>(hp.n_window);
    // Each utterance gets c_max chunks whatever its length; the zeros remain as padding behind
    // shorter ones and fill the whole slot of an invalid one.
    std::vector<float> chunks(static_cast<size_t>(n) * static_cast<size_t>(c_max) * chunk_in, 0.0f), own;
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].valid) continue;
        pack_mel_chunks(u[i].features.data(), hp.num_mel_bins, u[i].n_frames, geo[i], &own);
        // Utterance i starts at chunk i × c_max, so with c_max = 3 the third utterance begins at
        // chunk 6. Its own chunks cannot run into the next slot because c_max is the largest count
        // among the valid ones.
        std::copy(own.begin(), own.end(),
                  chunks.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(c_max) * chunk_in));
    }
    int64_t t0 = now_us();
    std::vector<float> subsampled;
    // Padding chunks go through as well, which keeps the output in the regular n × c_max layout
    // that the encoder's input is filled from.
    if ((st = run_subsample(s, m, chunks, n * c_max, &subsampled)) != SORNAK_STATUS_OK) return st;
    times->encoder_us += now_us() - t0;

    const BatchedEncoderGraph g = build_encoder_graph_batched(s.run_ctx, m.weights, hp, c_max, n, s.flash_encoder);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // The scheduler must let go of any earlier graph before it can allocate this one. The input
    // tensors have no backend memory until that allocation succeeds, so they are set only after
    // it.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "qwen3_asr", kSiteEncoder, -1)) {
        log_message(kLogError, "qwen3_asr run_batch: encoder graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.subsample_in, subsampled.data(), 0, ggml_nbytes(g.subsample_in));
    // The table spans the positions of a single chunk, not the padded length, so it does not
    // depend on c_max or on the batch size.
    const std::vector<float> table = sinusoid_table(hp.enc_d_model, g.tokens_per_chunk, 10000.0);
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
    const int64_t p = g.padded_tokens;
    // The element type must match the mask tensor of the graph built with the same flag: the
    // upload copies raw bytes, so a mismatch would be read as wrong values.
    if (s.flash_encoder) {
        const std::vector<ggml_fp16_t> mask = batch_mask(u, p, ggml_fp32_to_fp16(0.0f), ggml_fp32_to_fp16(-INFINITY));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    } else {
        const std::vector<float> mask = batch_mask(u, p, 0.0f, -INFINITY);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    }
    // The clock restarts here, so encoder_us counts the subsampler and the encoder's compute but
    // not graph building, allocation or uploads.
    t0 = now_us();
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "qwen3_asr run_batch: encoder graph compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    times->encoder_us += now_us() - t0;
    const size_t o = static_cast<size_t>(hp.output_dim);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].valid) continue;
        // Slots are p rows of o floats apart, and only the first N_i rows are kept. With p = 40, o
        // = 1024 and N = 25, utterance 2 starts at float 81920 and takes 25600.
        const auto first = out.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(p) * o);
        u[i].audio.assign(first, first + static_cast<std::ptrdiff_t>(static_cast<size_t>(u[i].prompt.n_audio()) * o));
    }
    return SORNAK_STATUS_OK;
}

// One utterance's result from its decoded tokens (end token dropped here when still there).
void finish_batch_result(UtteranceResult * r, const QwenAsrModel & m, std::vector<int32_t> tokens,
                         const std::vector<int32_t> * hint, int n_samples) {
    *r = UtteranceResult{};
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    const std::string raw = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    // The pointer itself, not the hint's contents, tells whether a language was forced.
    Answer answer = split_answer(raw, hint != nullptr);
    store_whole_text(*r, std::move(answer.text), raw, audio_duration_ms(n_samples, m.hparams.sample_rate));
    r->language = std::move(answer.language);
}

}  // namespace

speech_llm::BatchDecodeSetup batch_decode_setup(const QwenAsrModel & m, const QwenAsrSession & s) {
    speech_llm::BatchDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.batch_label = "qwen3_asr run_batch";
    setup.prefill_label = "qwen3_asr prefill(batched)";
    setup.step_label = "qwen3_asr step(batched)";
    return setup;
}

// Ends in one of three ways: a status for the whole batch, a handover to the serial run, or one
// result per utterance. Every handover happens before this function appends any result, so an
// utterance is not reported twice; a new fallback must keep to that.
sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<QwenAsrSession *>(base);
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const QwenAsrModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    QwenAsrSession & s = *session;
    const QwenAsrModel & m = *model;
    const Hparams & hp = m.hparams;
    // Runs ahead of the first fallback, so serial and batched runs start from the same session
    // state.
    speech_llm::begin_batch(s);
    // The batched graphs need flash attention and name no tensors to dump.
    if (!s.flash_decoder || n_utterances == 1 || dump_enabled())
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);

    dump_init();
    // Null parameters, a null language and an empty string all mean that no language is forced.
    const char * language = params && params->language && params->language[0] ? params->language : nullptr;
    std::vector<int32_t> hint;
    // A hint that cannot be rendered fails every utterance alike: each gets that status as its own.
    if (language && render_language_hint(m.vocab, language, &hint) != SORNAK_STATUS_OK)
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);
    const int32_t n_hint = static_cast<int32_t>(hint.size()), limit = run_context(m, s);
    std::vector<int32_t> context;
    // The budget assumes no audio at all, the widest any utterance could have; the loop after
    // encoding compares the result with each real audio length.
    if (build_context_prompt(m.vocab, params, limit - kPromptReserve - n_hint, &context) != SORNAK_STATUS_OK)
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);

    const int64_t t_start = now_us();
    std::vector<BatchUtterance> u(static_cast<size_t>(n_utterances));
    speech_llm::BatchEncodeTimes times;
    sornak_status st = encode_all_batched(s, m, pcm, n_samples, limit - n_hint - kPromptReserve, u, &times);
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t encode_pass_us = now_us() - t_start;

    int32_t t_max = 0, n_audio_max = 0, n_valid = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        BatchUtterance & x = u[i];
        if (!x.valid) continue;
        // Read before the prompt is rebuilt, as the placeholders are what holds the count until
        // then.
        const int32_t n_audio = x.prompt.n_audio();
        // The shared context must fit every utterance's own budget, as it would in a single run.
        if (std::max(0, limit - kPromptReserve - n_hint - n_audio) < static_cast<int32_t>(context.size()))
            return run_batch_serial(session, pcm, n_samples, n_utterances, params);
        x.prompt = build_chat_prompt(hp, m.chat, n_audio, context, language ? &hint : nullptr);
        const int32_t t = x.prompt.length();
        // Measures the finished prompt rather than the reserve's estimate; the sum is widened to
        // 64 bits so that it cannot overflow.
        if (limit < int64_t{t} + speech_llm::kMinOutputTokens) {
            log_message(kLogError,
                        "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                        "%d-token context. See sornak_capabilities.max_audio_ms.",
                        static_cast<int>(i), n_audio, t - n_audio, limit);
            x.valid = false;
            x.status = SORNAK_STATUS_INPUT_TOO_LONG;
            continue;
        }
        // Only utterances that will be decoded reach the maxima, so a rejected one does not
        // enlarge the shared decode plan.
        t_max = std::max(t_max, t);
        n_audio_max = std::max(n_audio_max, n_audio);
        ++n_valid;
    }
    // No valid utterance is left, so decoding is skipped, but each one still gets a result with
    // its status.
    if (t_max == 0) {
        speech_llm::append_status_results(s, u);
        return SORNAK_STATUS_OK;
    }
    const speech_llm::DecodePlan plan =
        speech_llm::plan_decode(m.budget.ms_per_encoder_frame, n_audio_max, t_max, limit);
    speech_llm::BatchDecodeTimes dt;
    if ((st = speech_llm::decode_batch(s, s.kv_batched, u, plan, batch_decode_setup(m, s), &dt)) != SORNAK_STATUS_OK)
        return st;

    // Entries of `u` are never removed or reordered, so index i still matches the caller's
    // n_samples[i], which gives the true duration without padding.
    speech_llm::append_batch_results(s, u, times, dt, [&](size_t i, const BatchUtterance & x, UtteranceResult & r) {
        finish_batch_result(&r, m, x.tokens, language ? &hint : nullptr, n_samples[i]);
    });
    if (env_truthy("SORNAK_PERF_DEBUG")) {
        const uint32_t steps = dt.loop.steps;
        log_message(kLogDebug,
                    "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                    "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
                    "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                    n_utterances, n_valid, plan.cache_rows, static_cast<int>(steps), n_valid, encode_pass_us / 1000.0,
                    times.mel_us / 1000.0, times.encoder_us / 1000.0, dt.prefill_us / 1000.0,
                    dt.loop.elapsed_us / 1000.0, steps ? dt.loop.elapsed_us / 1000.0 / steps : 0.0);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::qwen3_asr
