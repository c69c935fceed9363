// The batched run: every utterance in whole windows, the features of all in parallel, all windows
// of all utterances through one encoder graph, then the family's batched prefill and the core's
// batched greedy decoder. What cannot go batched goes one utterance at a time.
#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run.h"
#include "backend/teardown.h"
#include "backend/graph_compute.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/encdec_decode.h"
#include "decode/generation_budget.h"
#include "decode/whole_text_result.h"
#include "text/prompting.h"

namespace sornak::voxtral {
namespace {

using speech_llm::BatchUtterance;

// Both are mebibytes, shifted left by 20 into bytes where they are used, and each is twice its
// single-run counterpart in run.h (32 and 16).
constexpr size_t kBatchEncoderContextMib = 64;
constexpr size_t kBatchStepContextMib = 32;
// The three numbers differ so that a reported allocation can be traced to the encoder, prefill or
// step graph.
constexpr int kSiteEncoder = 131, kSitePrefill = 132, kSiteStep = 133;
constexpr const char * kLabel = "voxtral run_batch";

// Totals for the batch as a whole; run_batch divides them by the number of decoded utterances when
// it fills the results.
struct BatchTimes {
    int64_t frontend_us = 0;
    int64_t encoder_us = 0;
};

// A prompt longer than one prefill chunk needs the single run's chunked prefill.
bool needs_chunked_prefill(const VoxtralModel & m, const float * const * pcm, const int * n_samples, int n) {
    const AudioGeometry geo = audio_geometry(m.hparams);
    const int32_t chunk = prefill_chunk_size();
    for (int i = 0; i < n; ++i) {
        // A null or empty utterance needs no prompt, so it cannot force the others into the serial
        // run.
        if (!pcm[i] || n_samples[i] < 1) continue;
        // This is a lower bound: only audio tokens are counted, and a partial window costs as much
        // as a full one. If a window made 375 tokens, 2.5 windows of audio would count as 3 × 375
        // = 1125.
        const int64_t tokens = int64_t{geo.tokens_per_chunk} * window_count(n_samples[i], geo.chunk_samples);
        // A count equal to the chunk size still goes batched; one utterance above it sends the
        // whole batch to the serial run.
        if (tokens <= chunk) continue;
        log_message(kLogDebug,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially "
                    "so prefill can chunk",
                    i, static_cast<long long>(tokens), chunk);
        return true;
    }
    return false;
}

// The features of every utterance in whole windows; an utterance whose features fail, or do not
// hold its windows, keeps the status its single run would give.
std::vector<int64_t> compute_features(VoxtralSession & s, const VoxtralModel & m, const float * const * pcm,
                                      const int * n_samples, std::vector<BatchUtterance> & u, BatchTimes * times) {
    const AudioGeometry geo = audio_geometry(m.hparams);
    const size_t n = u.size();
    std::vector<std::vector<float>> padded(n);
    std::vector<const float *> audio(n, nullptr);
    std::vector<int> counts(n, 0);
    std::vector<int64_t> windows(n, 0);
    for (size_t i = 0; i < n; ++i) {
        // A skipped utterance keeps a null pointer, a count of 0 and 0 windows, and
        // compute_batch_features receives it in that form so that indices stay aligned with u.
        if (!pcm[i] || n_samples[i] < 1) continue;
        windows[i] = window_count(n_samples[i], geo.chunk_samples);
        padded[i] = padded_windows(pcm[i], n_samples[i], geo.chunk_samples);
        // The pointer reaches into padded[i], so padded must stay alive and unchanged until
        // compute_batch_features has returned.
        audio[i] = padded[i].data();
        counts[i] = static_cast<int>(padded[i].size());
    }
    times->frontend_us = speech_llm::compute_batch_features(s, *m.frontend, audio.data(), counts.data(), u, kLabel);
    for (size_t i = 0; i < n; ++i) {
        BatchUtterance & x = u[i];
        if (!x.valid) continue;
        const std::string label = std::string(kLabel) + ": utterance " + std::to_string(i);
        // encode_all copies windows × chunk_frames frames out of these features without a further
        // bounds check, so an utterance with fewer must be marked invalid here.
        const sornak_status st = check_features(label.c_str(), x.n_mels, x.n_frames, windows[i], m.hparams);
        if (st == SORNAK_STATUS_OK) continue;
        x.valid = false;
        x.status = st;
    }
    // The vector is indexed like u and may hold a non-zero count for an utterance that has since
    // become invalid, so readers test valid first.
    return windows;
}

// Every window of every valid utterance through one encoder graph; each valid entry gets its
// windows' projected rows.
sornak_status encode_all(VoxtralSession & s, const VoxtralModel & m, const std::vector<int64_t> & windows,
                         std::vector<BatchUtterance> & u, BatchTimes * times) {
    const VoxtralHparams & hp = m.hparams;
    const AudioGeometry geo = audio_geometry(hp);
    // Valid utterances lie one after another in the graph's batch dimension. With window counts 2,
    // 1 and 3 and the middle utterance invalid, total is 5: the first owns windows 0–1 and the
    // third 2–4. The loops that fill the input and cut up the output must skip the same entries in
    // the same order.
    int64_t total = 0;
    for (size_t i = 0; i < u.size(); ++i)
        if (u[i].valid) total += windows[i];
    if (!s.reset_run_context(kBatchEncoderContextMib << 20)) {
        log_message(kLogError, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const BatchedEncoderGraph g = build_encoder_graph_batched(
        s.run_ctx, m.weights, hp, static_cast<int32_t>(geo.chunk_frames), static_cast<int32_t>(total), s.flash_encoder);
    // The graph builder has no status of its own; missing handles are how it tells that it gave
    // up.
    if (!g.graph || !g.mel_in || !g.proj_out) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // The scheduler still holds the assignments of the graph it ran before, and these must be
    // dropped before another graph is allocated on it.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "voxtral", kSiteEncoder, -1)) {
        log_message(kLogError, "voxtral run_batch: encoder graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Floats in one window of input; window number `at` starts at at × window_in.
    const size_t window_in = static_cast<size_t>(geo.chunk_frames) * static_cast<size_t>(hp.num_mel_bins);
    std::vector<float> input(static_cast<size_t>(total) * window_in);
    size_t at = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        const BatchUtterance & x = u[i];
        if (!x.valid) continue;
        // The features were checked to hold all of the utterance's windows.
        for (int64_t j = 0; j < windows[i]; ++j, ++at)
            window_frames(x.features.data(), x.n_mels, x.n_frames, j * geo.chunk_frames, geo.chunk_frames,
                          input.data() + at * window_in);
    }
    // The byte count comes from the tensor, so input must hold exactly total windows of
    // chunk_frames × num_mel_bins floats.
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, ggml_nbytes(g.mel_in));
    // The clock starts after the upload and stops before the readback, so encoder_us covers the
    // compute call alone.
    const int64_t t0 = now_us();
    const ggml_status st = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (st != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "voxtral run_batch: encoder compute failed (%d)", static_cast<int>(st));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    times->encoder_us = now_us() - t0;
    std::vector<float> rows(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, rows.data(), 0, ggml_nbytes(g.proj_out));
    // Floats in one window of output: tokens_per_chunk rows of hidden_size values.
    const size_t per_window = static_cast<size_t>(geo.tokens_per_chunk) * static_cast<size_t>(hp.hidden_size);
    size_t first = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].valid) continue;
        const size_t count = static_cast<size_t>(windows[i]) * per_window;
        u[i].audio.assign(rows.begin() + static_cast<std::ptrdiff_t>(first),
                          rows.begin() + static_cast<std::ptrdiff_t>(first + count));
        // Only valid utterances move the offset, which matches the packing of the input.
        first += count;
    }
    return SORNAK_STATUS_OK;
}

// Takes the language-model settings shared with the single run and adds this batch's sites, labels
// and context sizes. The prefill context has the single run's size, while the step context has the
// larger batched one.
speech_llm::BatchDecodeSetup batch_decode_setup(const VoxtralModel & m, const VoxtralSession & s) {
    speech_llm::BatchDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.batch_label = kLabel;
    setup.prefill_label = "voxtral prefill(batched)";
    setup.step_label = "voxtral step(batched)";
    setup.prefill_context_bytes = kPrefillContextMib << 20;
    setup.step_context_bytes = kBatchStepContextMib << 20;
    return setup;
}

}  // namespace

// A failure that hits the whole batch, such as bad arguments, lack of memory or a backend error,
// is the return value. A failure of one utterance is stored as the status of its own result while
// the call still returns OK, so callers have to look at both.
sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<VoxtralSession *>(base);
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const VoxtralModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    VoxtralSession & s = *session;
    const VoxtralModel & m = *model;
    const VoxtralHparams & hp = m.hparams;
    speech_llm::begin_batch(s);
    dump_init();
    // The batched graphs need flash attention, name no tensors to dump and have no room for an
    // instruction's open-ended answer.
    // A window too long for the encoder fails each utterance in its own run, before any buffer.
    if (!m.frontend || !s.flash_encoder || !s.flash_decoder || dump_enabled() || n_utterances == 1 ||
        check_window(kLabel, hp) != SORNAK_STATUS_OK || (params && params->task == SORNAK_TASK_INSTRUCT) ||
        needs_chunked_prefill(m, pcm, n_samples, n_utterances))
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);

    std::string instruction;
    // SORNAK_TASK_INSTRUCT has already left through the serial run; the returned flag decides
    // whether the prompt text gets an instruction or a null pointer.
    const bool instruct = build_instruction(params, &instruction);
    PromptText text;
    // A prompt that cannot be encoded fails every utterance alike: each gets that status as its own.
    if (encode_prompt_text(m.vocab, instruct ? &instruction : nullptr, params ? params->language : nullptr, &text) !=
        SORNAK_STATUS_OK)
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);

    std::vector<BatchUtterance> u(static_cast<size_t>(n_utterances));
    BatchTimes times;
    const std::vector<int64_t> windows = compute_features(s, m, pcm, n_samples, u, &times);
    // Leaving here when no features are usable also keeps encode_all from being asked for a graph
    // of zero windows.
    if (std::none_of(u.begin(), u.end(), [](const BatchUtterance & x) { return x.valid; })) {
        speech_llm::append_status_results(s, u);
        return SORNAK_STATUS_OK;
    }
    // encode_all resets and allocates on s.run_sched, so the scheduler has to exist before it is
    // called.
    sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, kLabel);
    if (st != SORNAK_STATUS_OK) return st;
    if ((st = encode_all(s, m, windows, u, &times)) != SORNAK_STATUS_OK) return st;

    const int32_t limit = context_limit(s.n_ctx, hp.max_position_embeddings);
    const int32_t tokens_per_chunk = audio_geometry(hp).tokens_per_chunk;
    int32_t t_max = 0, n_audio_max = 1, n_valid = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        BatchUtterance & x = u[i];
        if (!x.valid) continue;
        const int64_t n_audio = int64_t{tokens_per_chunk} * windows[i], t = prompt_length(text, n_audio);
        // Equality passes: if the limit were 4096 and the reserve 256, a prompt of 3840 tokens
        // would fit and one of 3841 would not. A rejected utterance has already been encoded, but
        // it takes no part in the maxima below or in decoding.
        if (t + kGenerationReserve > limit) {
            log_message(kLogError,
                        "voxtral run_batch: utterance %d input too long — %lld audio tokens + %lld prompt exceed the "
                        "%d-token context (need %lld incl. generation reserve). Shorten the audio (see "
                        "sornak_capabilities.max_audio_ms) or split it into segments.",
                        static_cast<int>(i), static_cast<long long>(n_audio), static_cast<long long>(t - n_audio),
                        limit, static_cast<long long>(t + kGenerationReserve));
            x.valid = false;
            x.status = SORNAK_STATUS_INPUT_TOO_LONG;
            continue;
        }
        x.prompt = assemble_prompt(m, text, static_cast<int32_t>(n_audio));
        t_max = std::max(t_max, x.prompt.length());
        n_audio_max = std::max(n_audio_max, x.prompt.n_audio());
        ++n_valid;
    }
    if (n_valid == 0) {
        speech_llm::append_status_results(s, u);
        return SORNAK_STATUS_OK;
    }
    // One plan serves the whole batch, so it is sized by the longest prompt and the largest audio
    // token count among the utterances still valid.
    const speech_llm::DecodePlan plan = speech_llm::plan_decode(0.0, n_audio_max, t_max, limit, kGenerationReserve);
    speech_llm::BatchDecodeTimes dt;
    if ((st = speech_llm::decode_batch(s, s.kv_batched, u, plan, batch_decode_setup(m, s), &dt)) != SORNAK_STATUS_OK)
        return st;

    // This cannot be zero, because the case without valid utterances returned above. Encoder time
    // spent on utterances rejected as too long is shared among the remaining ones.
    const int64_t share = n_valid;
    for (size_t i = 0; i < u.size(); ++i) {
        BatchUtterance & x = u[i];
        UtteranceResult r;
        if (x.valid) {
            // The end token is dropped so that it does not reach the text; the emptiness test
            // comes first because back() on an empty vector is undefined.
            if (!x.tokens.empty() && x.tokens.back() == hp.eos_id) x.tokens.pop_back();
            const std::string raw = m.vocab.decode(x.tokens.data(), static_cast<int32_t>(x.tokens.size()));
            // The duration comes from the caller's sample count, not from the zero-padded windows.
            store_whole_text(r, trim_whitespace(raw), raw, audio_duration_ms(n_samples[i], hp.sample_rate));
            r.status = decode_outcome_status(x.outcome);
            // One utterance with an outcome other than OK marks the whole session as truncated,
            // though its text is still stored.
            if (r.status != SORNAK_STATUS_OK) s.truncated = 1;
            r.frontend_us = times.frontend_us / share;
            r.encode_us = times.encoder_us / share;
            r.decode_us = (dt.prefill_us + dt.loop.elapsed_us) / share;
        } else {
            r.status = x.status;
        }
        // Failed utterances get an entry too, so the results pushed here follow the order of the
        // input.
        s.batch_results.push_back(std::move(r));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::voxtral
