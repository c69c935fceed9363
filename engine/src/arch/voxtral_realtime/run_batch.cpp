// The batched run: serially through the run hook, or every utterance padded, featurised and
// encoded in one batched graph, one batched prefill and batched greedy steps until every
// utterance has ended.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/model.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/whole_text_result.h"

namespace sornak::voxtral_realtime {
namespace {

constexpr size_t kMib = size_t{1} << 20;
constexpr int kSiteEncoder = 141, kSitePrefill = 142, kSiteStep = 143;

const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kShut = ggml_fp32_to_fp16(-INFINITY);

// As the tensor sets the byte count, callers must fill the vector for all n utterances, including
// those already dropped.
template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

bool fresh_context(Session & s, size_t mib) {
    if (s.reset_run_context(mib * kMib)) return true;
    log_message(kLogError, "voxtral_realtime: compute context allocation failed — out of memory.");
    return false;
}

// Each stage's graph replaces the previous one in the scheduler, so results have to be read back
// before the next call.
bool allocate(Session & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "voxtral_realtime", site, -1);
}

bool compute(Session & s, ggml_cgraph * graph) {
    return compute_graph(s.run_sched, graph, s.run_threads()) == GGML_STATUS_SUCCESS;
}

// One entry per input, at the caller's index. An utterance that drops out stays in the vector and
// in the graphs, which keeps batch rows and results aligned with the input. token is the next one
// to feed and pos the position it goes to.
struct Utterance {
    bool active = true;
    // The initial status is what a dropped utterance reports unless a later check sets another,
    // such as INPUT_TOO_LONG. Active utterances don't use it.
    sornak_status status = SORNAK_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;  // mel-major
    int32_t frames = 0;
    std::vector<float> embeds;
    int32_t n_audio = 0;
    int32_t token = 0;
    int32_t pos = 0;
    std::vector<int32_t> generated;
};

// For the early exits where no utterance can be decoded: each input still gets a result, in the
// caller's order.
void push_status_results(int n, const std::vector<Utterance> & u, sornak_session & s) {
    for (int i = 0; i < n; ++i) {
        UtteranceResult r;
        r.status = u[static_cast<size_t>(i)].status;
        s.batch_results.push_back(std::move(r));
    }
}

// A clip that is null, empty or fails in the front end only clears its own active flag, and the
// others go on. The padding is the same as in the single run, so the prompt lines up with the
// audio in the same way.
sornak_status features(Session & s, const Model & m, const float * const * pcm, const int * n_samples,
                       std::vector<Utterance> & u) {
    const Hparams & hp = m.hparams;
    const int64_t per_token = samples_per_token(hp), left = m.prompt_ids.n_left_pad_tokens;
    for (size_t j = 0; j < u.size(); ++j) {
        if (!pcm[j] || n_samples[j] < 1) {
            u[j].active = false;
            continue;
        }
        const int64_t n_tok = (n_samples[j] + per_token - 1) / per_token;
        // Each clip is padded by its own length here; bringing the clips to a common length is
        // left to encode_batch.
        std::vector<float> audio(static_cast<size_t>(per_token * (n_tok + left + kRunDelay + kTrailingTokens)), 0.0f);
        std::memcpy(audio.data() + left * per_token, pcm[j], static_cast<size_t>(n_samples[j]) * sizeof(float));
        int n_mels = 0, n_frames = 0;
        const int st = m.mel->compute(audio.data(), audio.size(), u[j].mel, n_mels, n_frames, s.run_threads(), 0);
        if (st != SORNAK_STATUS_OK || n_mels != hp.num_mel_bins) {
            u[j].active = false;
            continue;
        }
        u[j].frames = n_frames;
    }
    return SORNAK_STATUS_OK;
}

// Encodes all clips as one block of n times the longest frame count. Shorter clips are filled with
// zeros at the end, and as the mask lets no frame attend to a later one, the filling does not
// reach earlier frames through attention. Only each clip's own tokens are copied out.
sornak_status encode_batch(Session & s, const Model & m, std::vector<Utterance> & u, int32_t frames) {
    const Hparams & hp = m.hparams;
    const int32_t n = static_cast<int32_t>(u.size()), mels = hp.num_mel_bins, h = hp.hidden_size;
    sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "voxtral_realtime run_batch");
    if (st != SORNAK_STATUS_OK) return st;
    if (!fresh_context(s, 64)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const BatchedEncoderGraph g = build_encoder_graph_batched(s.run_ctx, m.weights, hp, frames, n, s.enc_flash);
    if (!g.graph || !g.proj_out) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteEncoder)) {
        log_message(kLogError, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> mel(static_cast<size_t>(n) * frames * mels, 0.0f);
    for (int32_t j = 0; j < n; ++j) {
        const Utterance & x = u[static_cast<size_t>(j)];
        // The block of a dropped utterance stays zero but still takes its place, as the graph was
        // built for n.
        if (!x.active) continue;
        float * block = mel.data() + static_cast<size_t>(j) * frames * mels;
        // Source and target have different strides: the source is laid out by the clip's own frame
        // count, while the target block is sized for the longest clip.
        for (int32_t t = 0; t < x.frames; ++t)
            for (int32_t k = 0; k < mels; ++k)
                block[static_cast<size_t>(t) * mels + k] = x.mel[static_cast<size_t>(k) * x.frames + t];
    }
    upload(g.mel_in, mel);
    // One set of positions and one mask serve the whole batch, since all blocks have the same
    // length.
    std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
    for (int32_t i = 0; i < g.t_enc; ++i) positions[static_cast<size_t>(i)] = i;
    upload(g.positions, positions);
    upload(g.mask, encoder_mask(g.t_enc, hp.enc_sliding_window));
    if (!compute(s, g.graph)) {
        log_message(kLogError, "voxtral_realtime run_batch: encoder compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, out.data(), 0, ggml_nbytes(g.proj_out));
    const size_t block = static_cast<size_t>(g.n_tokens) * h;
    for (int32_t j = 0; j < n; ++j) {
        Utterance & x = u[static_cast<size_t>(j)];
        if (!x.active) continue;
        // The clip's own token count: the frames are halved first, then grouped by the
        // downsampling factor. With 400 frames and a factor of 4 this gives 398 / 2 + 1 = 200,
        // then 50 tokens.
        x.n_audio = ((x.frames - 2) / 2 + 1) / hp.downsample_factor;
        if (x.n_audio < 1) {
            x.active = false;
            continue;
        }
        // The graph yields n_tokens rows per utterance, so a higher count would read into the next
        // one's block.
        x.n_audio = std::min(x.n_audio, g.n_tokens);
        const float * from = out.data() + static_cast<size_t>(j) * block;
        x.embeds.assign(from, from + static_cast<size_t>(x.n_audio) * h);
    }
    return SORNAK_STATUS_OK;
}

// Greedy steps of every open utterance at once until none is left open.
sornak_status decode_batched_steps(Session & s, const BatchedStepGraph & g, int32_t n, int32_t n_kv, int32_t eos,
                                   int32_t hidden, std::vector<Utterance> & u) {
    // active says that an utterance takes part and gets a transcript; open says that it is still
    // generating. Prefill may already have produced the end token, which leaves an utterance
    // active but not open.
    std::vector<bool> open(static_cast<size_t>(n));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * n_kv, kShut);
    for (int32_t i = 0; i < n; ++i) {
        const Utterance & x = u[static_cast<size_t>(i)];
        open[static_cast<size_t>(i)] = x.active && x.token != eos && x.pos < x.n_audio;
        if (!x.active) continue;
        // Columns 0 to pos are opened: the prompt's rows and the row this first step writes.
        for (int32_t c = 0; c <= std::min(x.pos, n_kv - 1); ++c) mask[static_cast<size_t>(i) * n_kv + c] = kOpen;
    }
    std::vector<int32_t> ids(static_cast<size_t>(n)), positions(static_cast<size_t>(n)), next(static_cast<size_t>(n));
    std::vector<int64_t> rows(static_cast<size_t>(n));
    std::vector<float> audio(static_cast<size_t>(n) * hidden);
    for (;;) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        std::fill(audio.begin(), audio.end(), 0.0f);
        // Closed utterances are fed too, since the graph has a fixed batch size. Their token and
        // position no longer change, so they rewrite the same cache row each time.
        for (int32_t i = 0; i < n; ++i) {
            const Utterance & x = u[static_cast<size_t>(i)];
            ids[static_cast<size_t>(i)] = x.token;
            positions[static_cast<size_t>(i)] = x.pos;
            rows[static_cast<size_t>(i)] = x.pos;
            if (x.active && !x.embeds.empty()) {
                // A closed utterance can stand at pos = n_audio, one past its last frame, so the
                // index is clamped. With 70 frames and pos 70, frame 69 is fed again.
                const int32_t row = x.n_audio < 1 ? 0 : std::min(x.pos, x.n_audio - 1);
                std::copy_n(x.embeds.begin() + static_cast<ptrdiff_t>(row) * hidden, hidden,
                            audio.begin() + static_cast<ptrdiff_t>(i) * hidden);
            }
        }
        upload(g.input_ids, ids);
        upload(g.positions, positions);
        upload(g.kv_idx, rows);
        upload(g.audio, audio);
        upload(g.mask, mask);
        if (!compute(s, g.graph)) {
            log_message(kLogError, "voxtral_realtime run_batch: step compute failed");
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
        bool any = false;
        for (int32_t i = 0; i < n; ++i) {
            Utterance & x = u[static_cast<size_t>(i)];
            // What a closed utterance predicts is ignored.
            if (!open[static_cast<size_t>(i)]) continue;
            x.token = next[static_cast<size_t>(i)];
            // Token and position advance together: the new token is the input for the next
            // position.
            ++x.pos;
            if (x.token == eos) {
                open[static_cast<size_t>(i)] = false;
                continue;
            }
            // Only reached for tokens other than the end, so the end token is not stored here.
            x.generated.push_back(x.token);
            if (x.pos < x.n_audio) {
                // Opens the row the next step will write; it has to be visible in that same step.
                if (x.pos < n_kv) mask[static_cast<size_t>(i) * n_kv + x.pos] = kOpen;
                any = true;
            } else {
                open[static_cast<size_t>(i)] = false;
            }
        }
        // Each round moves every open utterance one position on, and n_audio bounds them all, so
        // the loop ends.
        if (!any) return SORNAK_STATUS_OK;
    }
}

// All utterances share one prompt and differ only in their audio, so a single position list and a
// single mask are enough. Leaves the first token and its position p in each entry for
// decode_batched_steps.
sornak_status prefill_batch(Session & s, const Model & m, std::vector<Utterance> & u,
                            const std::vector<int32_t> & prompt) {
    const Hparams & hp = m.hparams;
    const int32_t n = static_cast<int32_t>(u.size()), p = static_cast<int32_t>(prompt.size()), h = hp.hidden_size;
    if (!fresh_context(s, 64)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const BatchedPrefillGraph g =
        build_prefill_graph_batched(s.run_ctx, m.weights, hp, s.dec_kv_batched, s.ada_scales, p, n, s.dec_flash);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSitePrefill)) {
        log_message(kLogError, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // The prediction is taken from the last prompt position, p - 1, for each utterance.
    std::vector<int32_t> ids, positions(static_cast<size_t>(p)), last(static_cast<size_t>(n), p - 1);
    std::vector<int64_t> rows;
    std::vector<float> audio(static_cast<size_t>(p) * n * h, 0.0f);
    for (int32_t j = 0; j < n; ++j) {
        ids.insert(ids.end(), prompt.begin(), prompt.end());
        for (int32_t i = 0; i < p; ++i) rows.push_back(i);
        const Utterance & x = u[static_cast<size_t>(j)];
        // Copies exactly p frames, which relies on run_batched having dropped all utterances with
        // n_audio <= p.
        if (x.active)
            std::copy(x.embeds.begin(), x.embeds.begin() + static_cast<ptrdiff_t>(p) * h,
                      audio.begin() + static_cast<ptrdiff_t>(j) * p * h);
    }
    for (int32_t i = 0; i < p; ++i) positions[static_cast<size_t>(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(p) * p);
    causal_lm::prefill_mask(mask.data(), p, p, 0);
    upload(g.input_ids, ids);
    upload(g.audio_dense, audio);
    upload(g.positions, positions);
    upload(g.mask, mask);
    upload(g.kv_idx, rows);
    upload(g.last_idx, last);
    if (!compute(s, g.graph)) {
        log_message(kLogError, "voxtral_realtime run_batch: prefill compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    // Dropped utterances get a token and a position as well, because the steps feed a row for each
    // entry, but nothing is recorded for them.
    for (int32_t j = 0; j < n; ++j) {
        Utterance & x = u[static_cast<size_t>(j)];
        x.token = first[static_cast<size_t>(j)];
        x.pos = p;
        if (x.active) x.generated.push_back(x.token);
    }
    return SORNAK_STATUS_OK;
}

// Problems of a single clip drop that clip with its own status, whereas a failure in a shared
// stage returns at once and adds no results. The candidates shrink twice, by frames before
// encoding and by audio tokens before the cache is sized.
sornak_status run_batched(Session & s, const Model & m, const float * const * pcm, const int * n_samples, int n) {
    const Hparams & hp = m.hparams;
    std::vector<Utterance> u(static_cast<size_t>(n));
    int64_t t0 = now_us();
    features(s, m, pcm, n_samples, u);
    int32_t frames = 0;
    for (const Utterance & x : u)
        if (x.active) frames = std::max(frames, x.frames);
    const int64_t mel_us = now_us() - t0;
    // Also true when no clip is active, since frames is then 0.
    if (frames <= 4) {
        push_status_results(n, u, s);
        return SORNAK_STATUS_OK;
    }
    t0 = now_us();
    sornak_status st = encode_batch(s, m, u, frames);
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t enc_us = now_us() - t0;
    if ((st = compute_ada_scales(s, m, kRunDelay)) != SORNAK_STATUS_OK) return st;
    // The same prompt as in the single run: 32 + 30 + 1 = 63 tokens, bos first and pads after it.
    std::vector<int32_t> prompt(static_cast<size_t>(m.prompt_ids.n_left_pad_tokens + kRunDelay + 1),
                                m.prompt_ids.streaming_pad_id);
    prompt[0] = m.prompt_ids.bos_id;
    const int32_t p = static_cast<int32_t>(prompt.size());
    int32_t longest = 0;
    for (int32_t j = 0; j < n; ++j) {
        Utterance & x = u[static_cast<size_t>(j)];
        if (!x.active) continue;
        // Nothing is left to decode after the prompt: with p = 63, 63 audio tokens are refused and
        // 64 are kept.
        if (x.n_audio <= p) {
            x.active = false;
        } else if (hp.max_position_embeddings >= 1 && x.n_audio >= hp.max_position_embeddings) {
            log_message(kLogError,
                        "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                        "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                        "sornak_capabilities.max_audio_ms.",
                        j, x.n_audio, hp.max_position_embeddings);
            x.active = false;
            x.status = SORNAK_STATUS_INPUT_TOO_LONG;
        } else {
            longest = std::max(longest, x.n_audio);
        }
    }
    // longest counts only the remaining utterances and is 0 when there are none.
    if (longest <= p) {
        push_status_results(n, u, s);
        return SORNAK_STATUS_OK;
    }
    // The rows must exceed longest and not just equal it, because a finished utterance goes on
    // writing at pos, which can be n_audio. A longest of 1024 therefore gives 2048 rows.
    int32_t rows = 1024;
    while (rows <= longest) rows *= 2;
    // The cap keeps that margin: utterances with max_position_embeddings tokens or more were
    // dropped above, so longest is still smaller than rows.
    if (hp.max_position_embeddings >= 1) rows = std::min(rows, hp.max_position_embeddings);
    const int32_t n_kv = std::min(rows, longest);
    // The batch size must match exactly, while a cache with more rows than needed is reused.
    if (!s.dec_kv_batched.k || s.batched_n_seq != n || s.batched_n_ctx < rows) {
        causal_lm::kv_free(&s.dec_kv_batched);
        // Reset before the new allocation, so that after a failure the session doesn't claim a
        // size it no longer has.
        s.batched_n_seq = s.batched_n_ctx = 0;
        if (!causal_lm::kv_init_batched(&s.dec_kv_batched, m.backends.primary, rows, hp.n_kv_heads, hp.head_dim,
                                        hp.dec_n_layers, n, cache_type(s))) {
            log_message(kLogError, "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
        s.batched_n_seq = n;
        s.batched_n_ctx = rows;
    }
    ggml_backend_buffer_clear(s.dec_kv_batched.buffer, 0);
    t0 = now_us();
    if ((st = prefill_batch(s, m, u, prompt)) != SORNAK_STATUS_OK) return st;
    // prefill_batch has copied its predictions into the utterances, so the step graph can take
    // over the context.
    if (!fresh_context(s, 32)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const BatchedStepGraph g =
        build_step_graph_batched(s.run_ctx, m.weights, hp, s.dec_kv_batched, s.ada_scales, n_kv, n, s.dec_flash);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteStep)) {
        log_message(kLogError, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    if ((st = decode_batched_steps(s, g, n, n_kv, m.prompt_ids.eos_id, hp.hidden_size, u)) != SORNAK_STATUS_OK)
        return st;
    const int64_t dec_us = now_us() - t0;
    // The shared stages are timed once, and each decoded utterance reports an equal part: 900 ms
    // over 3 utterances is 300 ms each.
    int64_t decoded = 0;
    for (const Utterance & x : u) decoded += x.active ? 1 : 0;
    decoded = std::max<int64_t>(decoded, 1);
    for (int32_t j = 0; j < n; ++j) {
        const Utterance & x = u[static_cast<size_t>(j)];
        UtteranceResult r;
        if (x.active) {
            const std::string raw = m.tokenizer_.decode(x.generated.data(), static_cast<int32_t>(x.generated.size()));
            store_whole_text(r, decode_text(m, x.generated), raw, audio_duration_ms(n_samples[j], hp.sample_rate));
            r.frontend_us = mel_us / decoded;
            r.encode_us = enc_us / decoded;
            r.decode_us = dec_us / decoded;
        } else {
            r.status = x.status;
        }
        s.batch_results.push_back(std::move(r));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples, int n,
                               const sornak_run_params * params) {
    // Goes through run, so here the verify width in params takes effect.
    return batch_serial_run(session, pcm, n_samples, n, params, run);
}

sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n,
                        const sornak_run_params * params) {
    auto * s = dynamic_cast<Session *>(session);
    const auto * m = s ? dynamic_cast<const Model *>(s->model) : nullptr;
    // m is null when either cast fails, so this test also covers a null or foreign session before
    // s is used below.
    if (!m || m->backends.backends.empty() || !m->mel) return SORNAK_STATUS_INVALID_ARGUMENT;
    // run_batched writes no tensor dumps and gains nothing from a single clip. It also takes no
    // params: it decodes with plain greedy steps whatever verify width was asked for.
    if (!s->dec_flash || dump_enabled() || n == 1) return run_batch_serial(session, pcm, n_samples, n, params);
    dump_init();
    return run_batched(*s, *m, pcm, n_samples, n);
}

}  // namespace sornak::voxtral_realtime
