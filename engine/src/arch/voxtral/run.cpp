// The single-utterance run: the audio in whole encoder windows, features, the encoder and
// projector window by window, the transcription or instruction prompt with the audio rows in place
// of its placeholders, the prefill (whole, or in chunks when the prompt is longer than one), and
// the greedy steps, whose window (and cache) doubles as an instruction's answer outgrows it.
#include "arch/voxtral/run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/voxtral/prompt.h"
#include "backend/teardown.h"
#include "backend/graph_compute.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/generation_budget.h"
#include "decode/lm_greedy.h"
#include "decode/lm_prompt_inputs.h"
#include "decode/whole_text_result.h"
#include "text/prompting.h"

namespace sornak::voxtral {
namespace {

constexpr int kSiteEncoder = 121, kSitePrefill = 122, kSiteStep = 123;

// The scheduler still holds the assignments of the graph before, so it is reset ahead of each new
// allocation. A graph's tensors have memory only once this returns true, which is why every upload
// comes after it.
bool allocate(VoxtralSession & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "voxtral", site, -1);
}

// The byte count comes from the tensor and not from the vector, so the vector must hold at least
// as many elements as the tensor, in the tensor's own element type; a shorter one would be read
// past its end.
template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

void dump_encoder(const EncoderGraph & g) {
    for (ggml_tensor * t : g.layer_outs) dump_tensor(ggml_get_name(t), t, "enc.block");
    dump_tensor("enc.out", g.enc_out, "enc.out");
    dump_tensor("proj.out", g.proj_out, "proj.out");
}

void dump_prefill(const PrefillGraph & g) {
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    // Any of the three may be null and is then skipped.
    for (ggml_tensor * t : {g.layers.first, g.layers.mid, g.layers.last})
        if (t) dump_tensor(ggml_get_name(t), t, "dec.block");
    dump_tensor("dec.out_before_head", g.before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

// Copies out of back-end memory, so the result outlives the run context. The tensor must hold
// 32-bit floats, as the buffer is sized by element count.
std::vector<float> read_floats(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The encoder and projector over every window of the session's features: W × H floats into
// audio_embeds.
sornak_status encode(VoxtralSession & s, const VoxtralModel & m, int32_t n_frames, int64_t windows) {
    const VoxtralHparams & hp = m.hparams;
    const AudioGeometry geo = audio_geometry(hp);
    // Counts floats, not rows: tokens per window times the embedding width. With 375 tokens of
    // 1024 floats, one window fills 384000 floats and window 2 starts at float 768000.
    const size_t rows = static_cast<size_t>(geo.tokens_per_chunk) * static_cast<size_t>(hp.hidden_size);
    s.audio_embeds.assign(rows * static_cast<size_t>(windows), 0.0f);
    std::vector<float> frames;
    for (int64_t j = 0; j < windows; ++j) {
        // An abort is noticed between windows, not within one. The embeddings of the windows not
        // reached stay zero, and the caller drops the run on this status.
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        // Resetting the context discards the previous window's graph and tensors, so the graph is
        // built and allocated afresh on each pass. The handles in g must not be kept beyond the
        // pass.
        if (!s.reset_run_context(kEncoderContextMib << 20)) {
            log_message(kLogError, "voxtral run: ggml_init (encoder) failed — out of memory.");
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        const EncoderGraph g =
            build_encoder_graph(s.run_ctx, m.weights, hp, static_cast<int32_t>(geo.chunk_frames), s.flash_encoder);
        if (!g.graph || !g.mel_in || !g.proj_out) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s, g.graph, kSiteEncoder)) {
            log_message(kLogError, "voxtral run: encoder graph allocation failed — out of memory.");
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        // Sized from the graph's input tensor, which has to agree with the num_mel_bins ×
        // chunk_frames floats that window_frames writes.
        frames.resize(static_cast<size_t>(ggml_nelements(g.mel_in)));
        window_frames(s.mel.data(), hp.num_mel_bins, n_frames, j * geo.chunk_frames, geo.chunk_frames, frames.data());
        upload(g.mel_in, frames);
        const ggml_status st = compute_graph(s.run_sched, g.graph, s.run_threads());
        if (st != GGML_STATUS_SUCCESS) {
            log_message(kLogError, "voxtral run: encoder compute failed (%d)", static_cast<int>(st));
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        if (j == 0 && dump_enabled()) dump_encoder(g);
        // The projected rows are read back now because the next pass resets the context they live
        // in. Each window writes its own slice, so the audio stays in time order without a later
        // merge.
        ggml_backend_tensor_get(g.proj_out, s.audio_embeds.data() + static_cast<size_t>(j) * rows, 0,
                                rows * sizeof(float));
    }
    return SORNAK_STATUS_OK;
}

// The whole prompt through one prefill graph; its logits into *logits.
sornak_status prefill_whole(VoxtralSession & s, const VoxtralModel & m, const speech_llm::AudioPrompt & prompt,
                            std::vector<float> * logits) {
    if (!s.reset_run_context(kPrefillContextMib << 20)) {
        log_message(kLogError, "voxtral run: ggml_init (prefill) failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const int32_t t = prompt.length();
    const int32_t flags = (s.flash_decoder ? kPrefillFlash : 0) | (dump_enabled() ? 0 : kPrefillLastRow);
    const PrefillGraph g =
        build_prefill_graph(s.run_ctx, m.decoder, s.kv, t, prompt.n_audio(), prompt.prefix(), prompt.suffix(), flags);
    if (!g.graph || !g.input_ids || !g.enc_out || !g.logits) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSitePrefill)) {
        log_message(kLogError,
                    "voxtral run: prefill graph allocation failed — out of memory. Lower sornak_session_params.n_ctx "
                    "or shorten the audio.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    upload(g.input_ids, prompt.ids());
    // Takes as many bytes as the graph's audio input holds, so audio_embeds must already have one
    // row for each placeholder in the prompt; encode has to run first.
    ggml_backend_tensor_set(g.enc_out, s.audio_embeds.data(), 0, ggml_nbytes(g.enc_out));
    upload(g.positions, prompt_positions(t));
    // The mask grows with the square of the prompt: 2048 tokens need 2048 × 2048 half floats,
    // which is 8 MiB. Longer prompts go through prefill_chunked instead.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
    causal_lm::prefill_mask(mask.data(), t, t, 0);
    upload(g.mask, mask);
    const ggml_status st = compute_graph(s.run_sched, g.graph, s.run_threads());
    if (st != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "voxtral run: prefill compute failed (%d)", static_cast<int>(st));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // The cache counts its rows only after the compute has succeeded. Rows 0 to t - 1 are now
    // filled, and the first greedy step writes at row t.
    s.kv.n_past = s.kv.n_used = t;
    if (dump_enabled()) dump_prefill(g);
    *logits = read_floats(g.logits);
    return SORNAK_STATUS_OK;
}

// Greedy steps from the prefill's token until the end token, the budget, the context limit or
// the repetition guard; each time the position reaches the step window (only an instruction's
// answer can), the window doubles up to the limit, the cache grows when it must and the step
// graph is built again.
sornak_status decode_steps(VoxtralSession & s, const VoxtralModel & m, int32_t t_prompt, int32_t window, int32_t limit,
                           int32_t budget, std::vector<int32_t> & tokens, LmGreedyEnd * end) {
    const VoxtralHparams & hp = m.hparams;
    LmGreedyParams params;
    params.n_prompt = t_prompt;
    params.budget = budget;
    params.eos = hp.eos_id;
    params.label = "voxtral run";
    params.compute_what = "voxtral run: step";
    params.dump_gen8 = "dec.logits_raw.gen8";
    params.abort_source = &s;
    params.threads = s.run_threads();
    // Each pass builds a step graph for the current window and decodes until something stops it.
    // The tokens vector enters with the prefill's token in it and keeps growing across passes, so
    // its size is the whole answer's length and not that of one pass.
    for (;;) {
        DecoderStepGraph g;
        sornak_status st = rebuild_step_graph(s, &g, m, window);
        if (st != SORNAK_STATUS_OK) return st;
        if ((st = lm_greedy_decode(s.run_sched, g, s.kv, params, tokens, end)) != SORNAK_STATUS_OK) return st;
        // Once none of these holds, the only reason left for stopping is a full window, and
        // decoding goes on with a wider one. The last test ends the loop when the window cannot
        // grow any more.
        if (end->eos || end->repetition || static_cast<int32_t>(tokens.size()) >= budget || window >= limit)
            return SORNAK_STATUS_OK;
        // With a limit of 3000, a window of 1000 goes to 2000, then to 3000, and then the loop
        // ends. Doubling keeps the number of graph rebuilds small for long answers.
        window = std::min(limit, 2 * window);
        // The cache has to cover the window before the next pass, since the step graph is built on
        // s.kv. An earlier run may have left a cache that is large enough, and then nothing is
        // allocated.
        if (s.kv.n_ctx < window) {
            const int32_t rows = causal_lm::kv_capacity(window, limit);
            if (!causal_lm::kv_grow(&s.kv, m.backends.primary, rows, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers)) {
                log_message(kLogError,
                            "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                            "sornak_session_params.n_ctx.",
                            rows);
                return SORNAK_STATUS_OUT_OF_MEMORY;
            }
        }
        // The next step continues at the next position; every row before it is open.
        params.n_prompt = t_prompt + static_cast<int32_t>(tokens.size()) - 1;
        // The position set above leaves out the newest token, which has been chosen but not yet
        // fed: after a 400-token prompt and 101 tokens, rows up to 499 are filled and the next is
        // 400 + 101 - 1 = 500. The step dump is requested for the first pass alone, so that a
        // later pass does not write it again.
        params.dump_gen8 = nullptr;
    }
}

}  // namespace

// Rounds up, with at least one window. For windows of 480000 samples, 480000 samples give 959999 /
// 480000 = 1, 480001 give 960000 / 480000 = 2, and none at all still give 1. A window size below 1
// counts as one window, which also avoids a division by zero.
int64_t window_count(int64_t n_samples, int64_t chunk_samples) {
    if (chunk_samples < 1) return 1;
    return std::max<int64_t>(1, (n_samples + chunk_samples - 1) / chunk_samples);
}

sornak_status check_window(const char * label, const VoxtralHparams & hp) {
    const AudioGeometry geo = audio_geometry(hp);
    // The encoder halves the frame count, so 3000 frames need 1500 positions. The test leaves a
    // factor of two: with 1500 positions, 6001 frames still pass (3000 against 3000) and 6002 are
    // refused.
    if (geo.chunk_frames / 2 > 2 * int64_t{hp.max_source_positions}) {
        log_message(kLogError, "%s: a window of %lld mel frames is far past the %d encoder positions", label,
                    static_cast<long long>(geo.chunk_frames), hp.max_source_positions);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Window j hands the encoder frames j × chunk_frames onwards, so no run the context takes reads
    // past the frames of its largest window count: a window whose samples alone make more is
    // padding no encoder sees, and could be gigabytes.
    const int64_t most_windows = std::max<int64_t>(
        1, (int64_t{hp.max_position_embeddings} - kGenerationReserve) / std::max(geo.tokens_per_chunk, 1));
    // With 131072 positions and 375 tokens per window, (131072 - 448) / 375 gives 348 windows, and
    // at 3000 frames each 1044000 readable frames. The lower bounds of 1 on the hop and on the
    // tokens per window keep malformed hyperparameters from dividing by zero.
    const int64_t frames = geo.chunk_samples / std::max(hp.hop_length, 1), readable = most_windows * geo.chunk_frames;
    if (frames <= readable) return SORNAK_STATUS_OK;
    log_message(kLogError,
                "%s: a window of %lld samples makes %lld mel frames, far past the %lld frames the encoder reads "
                "of the %lld windows the context can hold",
                label, static_cast<long long>(geo.chunk_samples), static_cast<long long>(frames),
                static_cast<long long>(readable), static_cast<long long>(most_windows));
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// Returns the samples followed by silence up to a whole number of windows. A null pcm or a count
// of zero or less gives one window of pure silence.
std::vector<float> padded_windows(const float * pcm, int64_t n_samples, int64_t chunk_samples) {
    const int64_t n = std::max<int64_t>(n_samples, 0);
    std::vector<float> buffer(static_cast<size_t>(window_count(n, chunk_samples) * std::max<int64_t>(chunk_samples, 1)),
                              0.0f);
    // The copy is capped at the buffer's size, which matters when chunk_samples is below 1: the
    // buffer is then a single float, however many samples came in. The factor 4 is the size of a
    // float.
    if (pcm && n > 0) std::memcpy(buffer.data(), pcm, static_cast<size_t>(std::min<int64_t>(n, buffer.size())) * 4);
    return buffer;
}

sornak_status check_features(const char * label, int32_t n_mels, int32_t n_frames, int64_t windows,
                             const VoxtralHparams & hp) {
    if (n_mels != hp.num_mel_bins) {
        log_message(kLogError, "%s: mel bins %d != %d", label, n_mels, hp.num_mel_bins);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t chunk_frames = audio_geometry(hp).chunk_frames;
    // More frames than needed are fine and the surplus is ignored. Fewer are refused because
    // window_frames reads without a bounds check.
    if (n_frames < windows * chunk_frames) {
        log_message(kLogError, "%s: mel frames %d < %lld*%lld", label, n_frames, static_cast<long long>(windows),
                    static_cast<long long>(chunk_frames));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// Transposes while it cuts: the features keep all frames of one bin together, the output all bins
// of one frame. With 128 bins and 6000 frames, bin 2 of frame 5 in the window starting at 3000 is
// read from 2 × 6000 + 3000 + 5 = 15005 and written to 5 × 128 + 2 = 642. The caller must ensure
// that first + count does not exceed n_frames.
void window_frames(const float * features, int32_t n_mels, int32_t n_frames, int64_t first, int64_t count,
                   float * out) {
    for (int64_t t = 0; t < count; ++t)
        for (int32_t k = 0; k < n_mels; ++k)
            out[static_cast<size_t>(t * n_mels + k)] = features[static_cast<size_t>(int64_t{k} * n_frames + first + t)];
}

// The braces fill the fields by position, so their order must follow the struct's. The cache type
// is 0 for F32 and 1 for everything else, the same mapping run uses when it makes the cache.
speech_llm::LmRunSetup lm_run_setup(const VoxtralModel & m, const VoxtralSession & s) {
    return {&m.decoder,       m.backends.primary, s.kv_type == SORNAK_KV_F32 ? 0 : 1,
            m.hparams.eos_id, s.flash_decoder,    "voxtral"};
}

sornak_status prefill_chunked(VoxtralSession & s, const VoxtralModel & m, const speech_llm::AudioPrompt & prompt,
                              int32_t chunk, std::vector<float> * logits) {
    speech_llm::PromptDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.prefill_label = "voxtral prefill";
    setup.chunk_context_bytes = kPrefillContextMib << 20;
    const int32_t audio_start = prompt.prefix();
    // Lives outside the builder because the dump callback reads it by reference after the builder
    // has returned. It describes the latest chunk only, as each build overwrites it.
    ChunkGraph last;
    const speech_llm::PromptChunkBuilder build = [&](ggml_context * ctx, const KvCache & cache,
                                                     const speech_llm::PromptChunk & c) {
        // Token rows before the audio, the audio rows, token rows after it.
        const int32_t n_pre = c.n_audio > 0 ? c.audio_first : c.n_past < audio_start ? c.length : 0;
        // A chunk of 512 rows with 375 audio rows starting at its row 3 splits into 3 before, 375
        // audio and 134 after. A chunk without audio counts wholly as before or as after,
        // depending on whether it starts ahead of the audio.
        const int32_t n_post = c.length - n_pre - c.n_audio;
        last = build_chunk_graph(ctx, m.decoder, cache, c.length, c.n_kv, n_pre, c.n_audio, n_post, s.flash_decoder,
                                 c.last());
        speech_llm::PromptChunkGraph g;
        g.graph = last.graph;
        g.ids = last.input_ids;
        g.audio = last.enc_out;
        g.positions = last.positions;
        g.kv_idx = last.kv_idx;
        g.mask = last.mask;
        g.logits = last.logits;
        g.dump = [&] { dump_tensor("dec.logits_raw", last.logits, "dec.logits_raw"); };
        return g;
    };
    return speech_llm::prefill_chunked(s, s.kv, prompt, s.audio_embeds.data(), chunk, build, setup, logits);
}

// Resetting the context invalidates the graph built before, so any DecoderStepGraph from an
// earlier call is dead from here on, even when this call fails. The graph is tied to the cache as
// it is now; after the cache has been replaced this must be called again.
sornak_status rebuild_step_graph(VoxtralSession & s, DecoderStepGraph * out, const VoxtralModel & m, int32_t window) {
    if (!s.reset_run_context(kStepContextMib << 20)) {
        log_message(kLogError, "voxtral run: ggml_init (step) failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    *out = build_step_graph(s.run_ctx, m.decoder, s.kv, window, s.flash_decoder);
    if (!out->graph || !out->argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, out->graph, kSiteStep)) {
        log_message(kLogError,
                    "voxtral run: step graph allocation failed — out of memory. Lower sornak_session_params.n_ctx or "
                    "shorten the audio.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    return SORNAK_STATUS_OK;
}

// Checks come first, then features, encoder, prompt, cache, prefill and steps, each depending on
// what the one before left in the session. A failure returns at once, without storing a text.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    auto * session = dynamic_cast<VoxtralSession *>(base);
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const VoxtralModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    VoxtralSession & s = *session;
    const VoxtralModel & m = *model;
    const VoxtralHparams & hp = m.hparams;
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();

    std::string instruction;
    const bool instruct = build_instruction(params, &instruction);
    if (!m.frontend) {
        log_message(kLogError, "voxtral run: model has no MelFrontend");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    if (const sornak_status fit = check_window("voxtral run", hp); fit != SORNAK_STATUS_OK) return fit;
    const AudioGeometry geo = audio_geometry(hp);
    const int64_t windows = window_count(n_samples, geo.chunk_samples);
    int64_t t0 = now_us();
    {
        // The padded copy can be large for long audio; the enclosing block releases it before the
        // decoder's cache is allocated.
        const std::vector<float> audio = padded_windows(pcm, n_samples, geo.chunk_samples);
        int n_mels = 0, n_frames = 0;
        const int fst = m.frontend->compute(audio.data(), audio.size(), s.mel, n_mels, n_frames, s.run_threads(), 0);
        if (fst != SORNAK_STATUS_OK) {
            log_message(kLogError, "voxtral run: MelFrontend::compute failed (%s)", sornak_status_string(fst));
            return static_cast<sornak_status>(fst);
        }
        s.frontend_us = now_us() - t0;
        sornak_status st = check_features("voxtral run", n_mels, n_frames, windows, hp);
        if (st != SORNAK_STATUS_OK) return st;
        if (dump_enabled()) {
            const int64_t shape[2] = {n_mels, n_frames};
            dump_host_f32("enc.mel.in", s.mel.data(), int64_t{n_mels} * n_frames, shape, 2, "frontend.mel.norm");
        }
        // encode and all later graphs allocate through this scheduler, so it must exist before the
        // first of them.
        if ((st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "voxtral run")) != SORNAK_STATUS_OK)
            return st;
        t0 = now_us();
        if ((st = encode(s, m, n_frames, windows)) != SORNAK_STATUS_OK) return st;
        s.encode_us = now_us() - t0;
    }

    // Kept in 64 bits until the context check below has passed. Only then is the narrowing to 32
    // bits for assemble_prompt certain not to lose anything.
    const int64_t n_audio = int64_t{geo.tokens_per_chunk} * windows;
    PromptText text;
    sornak_status st =
        encode_prompt_text(m.vocab, instruct ? &instruction : nullptr, params ? params->language : nullptr, &text);
    if (st != SORNAK_STATUS_OK) return st;
    const int32_t limit = context_limit(s.n_ctx, hp.max_position_embeddings);
    const int64_t t_prompt = prompt_length(text, n_audio);
    // With a limit of 4096, a prompt of 3648 tokens is the longest accepted. Past this point limit
    // - t is at least kGenerationReserve, so there is room for output.
    if (t_prompt + kGenerationReserve > limit) {
        log_message(kLogError,
                    "voxtral run: input too long — %lld audio tokens + %lld prompt exceed the %d-token context (need "
                    "%lld incl. generation reserve). Shorten the audio (see sornak_capabilities.max_audio_ms) or split "
                    "it into segments.",
                    static_cast<long long>(n_audio), static_cast<long long>(t_prompt - n_audio), limit,
                    static_cast<long long>(t_prompt + kGenerationReserve));
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    const speech_llm::AudioPrompt prompt = assemble_prompt(m, text, static_cast<int32_t>(n_audio));
    const int32_t t = prompt.length(), w = prompt.n_audio();
    const int32_t budget = generation_budget(0.0, w, kGenerationReserve, limit - t);
    // An instruct task may answer up to the context limit, while transcriptions and translations
    // stop at the budget.
    const int32_t most = params && params->task == SORNAK_TASK_INSTRUCT ? limit - t : budget;

    const int64_t decode_start = now_us();
    // Sized for the budget and not for the full limit, which would be wasteful for short answers.
    // A longer instruct answer makes decode_steps enlarge the cache when it gets there.
    const int32_t rows = causal_lm::kv_capacity(t + budget, limit);
    if (!causal_lm::kv_reuse_or_init(&s.kv, m.backends.primary, rows, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers,
                                     s.kv_type == SORNAK_KV_F32 ? 0 : 1)) {
        log_message(kLogError,
                    "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                    "sornak_session_params.n_ctx or shorten the audio.",
                    rows);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> logits;
    const int32_t chunk = prefill_chunk_size();
    // A prompt of exactly one chunk still goes through the single graph, which can dump its hidden
    // states.
    if (t > chunk) {
        if (dump_enabled())
            log_message(kLogWarning,
                        "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                        "(per-chunk hidden states have no single-shot counterpart)",
                        t, chunk);
        st = prefill_chunked(s, m, prompt, chunk, &logits);
    } else {
        st = prefill_whole(s, m, prompt, &logits);
    }
    if (st != SORNAK_STATUS_OK) return st;
    // The first of equal maxima wins.
    std::vector<int32_t> tokens = {
        static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};
    LmGreedyEnd end;
    // The window is taken from the cache's real row count, which can be above the rows asked for
    // here when an earlier run left a larger cache.
    st = decode_steps(s, m, t, decode_window(int64_t{t} + budget, s.kv.n_ctx), limit, most, tokens, &end);
    if (st != SORNAK_STATUS_OK) return st;
    s.decode_us = now_us() - decode_start;
    // The status is held back rather than returned at once: the text decoded so far is stored
    // first, so the caller has it even when the ending is reported as something other than OK.
    st = finish_lm_decode(s, end, hp.eos_id, "voxtral run", tokens);
    const std::string raw = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    store_whole_text(s, trim_whitespace(raw), raw, audio_duration_ms(n_samples, hp.sample_rate));
    return st;
}

// Passes run itself as the callback, so an utterance in a batch meets the same checks and limits
// as one sent alone.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    return batch_serial_run(session, pcm, n_samples, n_utterances, params, run);
}

}  // namespace sornak::voxtral
