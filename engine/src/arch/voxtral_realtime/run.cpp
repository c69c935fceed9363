// The session and the whole-clip run: the clip padded with silence (left-pad tokens before it,
// the delay and a margin after it), features, the causal encoder and projector in one graph, the
// delay's scales, the prompt prefill, then plain steps or draft-and-verify passes that walk the
// audio positions one committed token at a time.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/model.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/whole_text_result.h"
#include "model/arch_descriptors.h"
#include "speech_llm/lm_session.h"
#include "text/prompting.h"

namespace sornak::voxtral_realtime {
namespace {

constexpr size_t kMib = size_t{1} << 20;
constexpr int kSiteEncoder = 132, kSitePrefill = 133, kSiteStep = 134, kSiteDump = 135;
constexpr size_t kArchIntOptionEnd = 68;  // the run parameters' size up to arch_int_option

// The masks are added to attention scores before the softmax: zero leaves a score as it is, minus
// infinity brings its weight to zero.
const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kShut = ggml_fp32_to_fp16(-INFINITY);

// The byte count comes from the tensor and not from the vector, so the vector must hold at least
// as many elements of the tensor's own type; a shorter one would be read past its end.
template <class T>
void upload(ggml_tensor * t, const std::vector<T> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
}

// Here the size comes from T, so the argument's type has to match the tensor's. That is why the
// cache row is passed as int64_t while token and position are int32_t.
template <class T>
void upload_one(ggml_tensor * t, T value) {
    ggml_backend_tensor_set(t, &value, 0, sizeof value);
}

// Graphs are built into s.run_ctx, so a stage calls this before building. step_decode and
// verify_decode don't call it themselves: run_offline does so just before it chooses one of them.
bool fresh_context(Session & s, size_t mib) {
    if (s.reset_run_context(mib * kMib)) return true;
    log_message(kLogError, "voxtral_realtime: compute context allocation failed — out of memory.");
    return false;
}

// The reset releases what the scheduler assigned to the previous graph. Inputs have storage only
// after this call, so uploads must follow it.
bool allocate(Session & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "voxtral_realtime", site, -1);
}

bool compute(Session & s, ggml_cgraph * graph) {
    return compute_graph(s.run_sched, graph, s.run_threads()) == GGML_STATUS_SUCCESS;
}

std::vector<int32_t> iota(int32_t from, int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

std::vector<ggml_fp16_t> causal_mask(int32_t t) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
    causal_lm::prefill_mask(mask.data(), t, t, 0);
    return mask;
}

// max_element returns the first of equal maxima, so a tie goes to the lowest token id.
int32_t host_argmax(const std::vector<float> & logits) {
    return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// Mel-major features → frame-major rows.
std::vector<float> frame_major(const std::vector<float> & mel, int32_t n_mels, int32_t n_frames) {
    // With 128 bins and 100 frames, bin 2 of frame 5 moves from index 2 * 100 + 5 = 205 to 5 * 128
    // + 2 = 642.
    std::vector<float> out(mel.size());
    for (int32_t t = 0; t < n_frames; ++t)
        for (int32_t k = 0; k < n_mels; ++k)
            out[static_cast<size_t>(t) * n_mels + k] = mel[static_cast<size_t>(k) * n_frames + t];
    return out;
}

// Expects the features in s.mel and a scheduler already set up by run_offline. It leaves the
// projected frames in s.audio_embeds, one row of hidden_size floats per audio token.
sornak_status encode_clip(Session & s, const Model & m, int32_t n_frames, bool dumping) {
    const Hparams & hp = m.hparams;
    if (!fresh_context(s, 64)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, hp, n_frames, s.enc_flash);
    if (!g.graph || !g.proj_out) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteEncoder)) {
        log_message(kLogError, "voxtral_realtime run: encoder graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    upload(g.mel_in, frame_major(s.mel, hp.num_mel_bins, n_frames));
    // Positions and mask are sized by g.t_enc, the encoder's own frame count as the graph reports
    // it, and not by the number of mel frames.
    upload(g.positions, iota(0, g.t_enc));
    upload(g.mask, encoder_mask(g.t_enc, hp.enc_sliding_window));
    if (!compute(s, g.graph)) {
        log_message(kLogError, "voxtral_realtime run: encoder compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // The dumps read tensors of this graph, so they must come before the next stage resets the
    // scheduler and the context.
    if (dumping) {
        for (ggml_tensor * t : g.layer_outs) dump_tensor(ggml_get_name(t), t, "enc.block");
        dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        dump_tensor("enc.out", g.enc_out, "enc");
        dump_tensor("proj.out", g.proj_out, "proj");
    }
    // The size has to be exact, because run_offline divides it by hidden_size to learn how many
    // positions the decoder has.
    s.audio_embeds.resize(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, s.audio_embeds.data(), 0, ggml_nbytes(g.proj_out));
    return SORNAK_STATUS_OK;
}

// Rows the decoder cache needs: the verify passes write up to K rows past the last audio position.
int32_t cache_rows_for(int32_t n_audio, int32_t k) {
    // With k = 8 and 2045 audio positions, 2048 rows exceed the audio but fall short of 2053, so
    // the result is 4096. With k = 1 the need is 2046 and 2048 rows are enough.
    int32_t rows = kInitialCacheRows;
    while (rows <= n_audio || rows < n_audio + k) rows *= 2;
    return rows;
}

// The prompt fills positions 0 to p - 1 and generated[i] belongs at position p + i. The sequence
// may end one token past the audio, since the last audio position still yields a prediction.
struct Decoding {
    int32_t p = 0;        // prompt length
    int32_t n_audio = 0;  // decoder positions with audio
    std::vector<int32_t> prompt;
    std::vector<int32_t> generated;
};

// One graph is built and then run again for each position with new inputs. It relies on prefill
// having filled cache rows 0 to p - 1 and pushed the first token. With p = 63 and n_audio = 100 it
// takes at most 37 steps, so generated ends with at most 38 tokens.
sornak_status step_decode(Session & s, const Model & m, Decoding & d) {
    const int32_t eos = m.prompt_ids.eos_id, h = m.hparams.hidden_size;
    const StepGraph g =
        build_step_graph(s.run_ctx, m.weights, m.hparams, s.dec_kv, s.ada_scales, d.n_audio, s.dec_flash);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteStep)) {
        log_message(kLogError, "voxtral_realtime run: step graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // The mask covers all n_audio cache rows but opens only those the prompt has filled. Each step
    // then opens one more, so rows not yet written stay hidden.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(d.n_audio), kShut);
    std::fill(mask.begin(), mask.begin() + d.p, kOpen);
    int32_t last = d.generated.back();
    // Prefill may already have predicted the end. That token stays in generated, unlike an end
    // token met in the loop below, which is not stored.
    if (last == eos) return SORNAK_STATUS_OK;
    for (int32_t i = d.p; i < d.n_audio; ++i) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        // Row i is the one this step writes, and it has to be open before the compute so that the
        // token can attend to itself.
        mask[static_cast<size_t>(i)] = kOpen;
        upload_one(g.input_id, last);
        // Token and audio frame of the same position go in together; the graph adds one to the
        // other.
        ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(i) * h, 0, ggml_nbytes(g.audio));
        upload_one(g.position, i);
        upload_one(g.kv_idx, int64_t{i});
        upload(g.mask, mask);
        if (!compute(s, g.graph)) {
            log_message(kLogError, "voxtral_realtime run: step compute failed");
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        if (next == eos) break;
        d.generated.push_back(next);
        last = next;
    }
    return SORNAK_STATUS_OK;
}

// Greedy decoding with k guessed tokens per pass. The last committed token and k drafts run
// together, and each row's argmax shows what should follow it. Drafts are kept as long as they
// equal the prediction before them, so a wrong draft costs time but never enters the text. Like
// step_decode it needs a finished prefill.
sornak_status verify_decode(Session & s, const Model & m, Decoding & d, int32_t k) {
    const int32_t eos = m.prompt_ids.eos_id, h = m.hparams.hidden_size, n_audio = d.n_audio;
    // A pass reads k + 1 audio frames from pos on. At the last position, n_audio - 1, that reaches
    // k frames past the real audio, so zero frames are appended. d.n_audio was taken from the
    // vector's size before this growth and must not be derived again afterwards.
    s.audio_embeds.resize(s.audio_embeds.size() + static_cast<size_t>(k) * h, 0.0f);
    const VerifyGraph g =
        build_verify_graph(s.run_ctx, m.weights, m.hparams, s.dec_kv, s.ada_scales, k + 1, n_audio, s.dec_flash);
    if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteStep)) {
        log_message(kLogError, "voxtral_realtime run: verify graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    std::vector<int32_t> seq = d.prompt;
    seq.push_back(d.generated.back());
    // Maps a token id to a position in seq. For a token that repeats in the prompt the highest
    // index wins, so with a prompt of 63 the pad id maps to 62.
    std::unordered_map<int32_t, int32_t> table;
    for (int32_t i = 0; i < d.p; ++i) table[d.prompt[static_cast<size_t>(i)]] = i;
    int32_t pos = d.p, last = d.generated.back();
    const int32_t width = k + 1;
    std::vector<int32_t> ids(static_cast<size_t>(width)), predicted(static_cast<size_t>(width));
    std::vector<int64_t> rows(static_cast<size_t>(width));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(width) * n_audio);
    // On entry to each pass seq holds exactly pos + 1 tokens and last is the one at pos, committed
    // but not yet written to the cache.
    while (last != eos && pos < n_audio) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        const auto found = table.find(last);
        const int32_t j = found == table.end() ? -1 : found->second;
        ids[0] = last;
        // Drafts are the tokens that follow position j in seq, with the filler where seq ends or
        // the table has no entry. Suppose the prompt has 63 tokens, the first generated token is a
        // pad and k = 2: j is 62, the first draft is seq[63], the pad itself, and index 64 is past
        // the end, so the second is the filler.
        for (int32_t i = 0; i < k; ++i) {
            const int64_t at = int64_t{j} + 1 + i;
            ids[static_cast<size_t>(i + 1)] =
                j >= 0 && at < static_cast<int64_t>(seq.size()) ? seq[static_cast<size_t>(at)] : kDraftFiller;
        }
        for (int32_t i = 0; i < width; ++i) {
            // Rows may run up to n_audio - 1 + k, which is why the cache is sized for n_audio + k.
            // A rejected draft needs no undoing: the next pass starts at least one row further on,
            // at the first stale row, and overwrites all of them.
            rows[static_cast<size_t>(i)] = pos + i;
            // Each row sees the committed history, the drafts before it and itself, but no later
            // draft. The mask has only n_audio columns, hence the clamp for rows beyond the audio.
            const int32_t open = std::min(pos + i, n_audio - 1);
            for (int32_t c = 0; c < n_audio; ++c)
                mask[static_cast<size_t>(i) * n_audio + c] = c <= open ? kOpen : kShut;
        }
        upload(g.input_ids, ids);
        ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(pos) * h, 0, ggml_nbytes(g.audio));
        upload(g.positions, iota(pos, width));
        upload(g.kv_idx, rows);
        upload(g.mask, mask);
        if (!compute(s, g.graph)) {
            log_message(kLogError, "voxtral_realtime run: verify compute failed");
            return SORNAK_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
        // Row i predicts the token after ids[i], so it is compared with ids[i + 1]. The last
        // condition keeps the commits within the audio: with n_audio = 100 and pos = 98 one draft
        // can be accepted, and the pass then commits positions 99 and 100, just as two plain steps
        // would.
        int32_t accepted = 0;
        while (accepted < k && predicted[static_cast<size_t>(accepted)] == ids[static_cast<size_t>(accepted + 1)] &&
               pos + accepted + 2 <= n_audio)
            ++accepted;
        int32_t committed = 0;
        bool ended = false;
        // One token more than the accepted drafts is committed, because the prediction after the
        // last accepted draft rests on confirmed input only. Even with no draft accepted a pass
        // therefore advances by one token, unless that token is the end.
        for (int32_t i = 0; i <= accepted; ++i) {
            if (pos + 1 + i > n_audio) break;
            const int32_t p = predicted[static_cast<size_t>(i)];
            if (p == eos) {
                ended = true;
                break;
            }
            seq.push_back(p);
            d.generated.push_back(p);
            table[p] = pos + 1 + i;
            ++committed;
        }
        // Runs after the commits on purpose of its effect: if last is also among the committed
        // tokens, its entry returns to pos. When a pad at 63 is followed by committed pads at 64
        // and 65, the entry is 63, and the next pass can draft seq[64] and seq[65].
        table[last] = pos;
        // Without a commit pos would not move and the same pass would repeat forever. Reaching the
        // end token is the ordinary case and is not logged.
        if (committed == 0) {
            if (!ended)
                log_message(kLogInfo,
                            "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking",
                            pos, n_audio, predicted[0]);
            break;
        }
        // Restores the loop's invariant: last is again the final token of seq, and pos is its
        // index.
        pos = static_cast<int32_t>(seq.size()) - 1;
        last = seq.back();
        s.dec_kv.n_past = s.dec_kv.n_used = static_cast<int32_t>(seq.size());
        // The end token was not stored, so last is an ordinary token here and the loop condition
        // alone would not stop.
        if (ended) break;
    }
    return SORNAK_STATUS_OK;
}

// A teacher-forced pass over the final sequence, for the decoder's tensor dumps.
sornak_status dump_pass(Session & s, const Model & m, const Decoding & d) {
    const int32_t n = d.n_audio, v = m.hparams.vocab_size;
    std::vector<int32_t> ids = d.prompt;
    ids.insert(ids.end(), d.generated.begin(), d.generated.end());
    // Cuts as well as pads. A run that used all the audio has n_audio + 1 tokens and loses the
    // last one, while a run that ended early is filled up to n_audio.
    ids.resize(static_cast<size_t>(n), kDumpFiller);
    // This pass starts again at row 0 and overwrites the run's cache, so it can come only after
    // decoding is done.
    ggml_backend_buffer_clear(s.dec_kv.buffer, 0);
    s.dec_kv.n_past = 0;
    if (!fresh_context(s, 256)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const PrefillGraph g = build_prefill_graph(s.run_ctx, m.weights, m.hparams, s.dec_kv, s.ada_scales, n,
                                               s.dec_flash ? kPrefillFlash : 0, true);
    if (!g.graph || !g.logits_all) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteDump)) {
        log_message(kLogError, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    upload(g.input_ids, ids);
    // After verify_decode the vector is longer by k zero frames; the tensor's size limits the copy
    // to the first n.
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data(), 0, ggml_nbytes(g.audio));
    upload(g.positions, iota(0, n));
    upload(g.mask, causal_mask(n));
    if (!compute(s, g.graph)) {
        log_message(kLogError, "voxtral_realtime run: teacher-forced dump compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    dump_tensor("dec.token_emb", g.token_emb, "dec");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec");
    for (ggml_tensor * t : {g.layers.first, g.layers.mid, g.layers.last})
        if (t) dump_tensor(ggml_get_name(t), t, "dec");
    dump_tensor("dec.out_before_head", g.before_head, "dec");
    std::vector<float> row(static_cast<size_t>(v));
    const int64_t shape[1] = {v};
    const auto dump_row = [&](const char * name, int32_t at) {
        ggml_backend_tensor_get(g.logits_all, row.data(), static_cast<size_t>(at) * row.size() * sizeof(float),
                                row.size() * sizeof(float));
        dump_host_f32(name, row.data(), v, shape, 1, "dec");
    };
    // Row p - 1 holds the logits that chose the first generated token.
    dump_row("dec.logits_raw", d.p - 1);
    // Position p + 7 carries the eighth generated token, or a filler if the run ended sooner. The
    // row exists only when the audio reaches that far.
    if (d.p + 7 < n) dump_row("dec.logits_raw.gen8", d.p + 7);
    return SORNAK_STATUS_OK;
}

// Runs the prompt with the first p audio frames, which fills cache rows 0 to p - 1, and pushes the
// first predicted token. Both decoders call d.generated.back() at once, so they depend on that
// push.
sornak_status prefill(Session & s, const Model & m, Decoding & d) {
    if (!fresh_context(s, 64)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const PrefillGraph g = build_prefill_graph(s.run_ctx, m.weights, m.hparams, s.dec_kv, s.ada_scales, d.p,
                                               s.dec_flash ? kPrefillFlash : 0, false);
    if (!g.graph || !g.result) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSitePrefill)) {
        log_message(kLogError, "voxtral_realtime run: prefill graph allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    upload(g.input_ids, d.prompt);
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data(), 0, ggml_nbytes(g.audio));
    upload(g.positions, iota(0, d.p));
    upload(g.mask, causal_mask(d.p));
    if (!compute(s, g.graph)) {
        log_message(kLogError, "voxtral_realtime run: prefill compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    s.dec_kv.n_past = s.dec_kv.n_used = d.p;
    std::vector<float> logits(static_cast<size_t>(m.hparams.vocab_size));
    ggml_backend_tensor_get(g.result, logits.data(), 0, logits.size() * sizeof(float));
    d.generated.push_back(host_argmax(logits));
    return SORNAK_STATUS_OK;
}

}  // namespace

Session::~Session() {
    causal_lm::kv_free(&dec_kv);
    causal_lm::kv_free(&dec_kv_batched);
    causal_lm::kv_free(&enc_kv);
}

std::vector<ggml_fp16_t> encoder_mask(int32_t t, int32_t window) {
    // With a window of 3, row 4 opens columns 2, 3 and 4: column 1 is 3 frames back and already
    // outside.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
    for (int32_t j = 0; j < t; ++j)
        for (int32_t c = 0; c < t; ++c) mask[static_cast<size_t>(j) * t + c] = c <= j && j - c < window ? kOpen : kShut;
    return mask;
}

std::string decode_text(const Model & m, const std::vector<int32_t> & tokens) {
    // Control ids are removed before decoding, so their text can't appear in the transcript.
    // run_offline decodes the unfiltered list for raw_text.
    std::vector<int32_t> kept;
    for (int32_t id : tokens)
        if (!m.tokenizer_.is_control(id)) kept.push_back(id);
    return trim_whitespace(m.tokenizer_.decode(kept.data(), static_cast<int32_t>(kept.size())));
}

// A caller whose parameter struct is too small to contain the field gets width 1, and the size is
// tested before the field is read. A negative value also gives 1, 0 selects plain steps, and 20 is
// cut to 8.
int32_t verify_width(const sornak_run_params * params) {
    if (!params || params->struct_size < kArchIntOptionEnd) return 1;
    const int32_t v = params->arch_int_option;
    return v < 0 ? 1 : std::min(v, kMaxVerifyWidth);
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    // The descriptor is compared first, so models of other architectures are refused before the
    // cast.
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const Model *>(model);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The unique_ptr frees the session if creating the cache fails; ownership passes to the caller
    // only at release().
    auto session = std::make_unique<Session>();
    session->model = model;
    // Must come before the cache is created, because cache_type reads the element type from the
    // session.
    session->take_params(params);
    apply_flash_env(&session->enc_flash, &session->dec_flash);
    const Hparams & hp = m->hparams;
    const sornak_status st =
        speech_llm::init_session_cache(&session->dec_kv, m->backends.primary, kInitialCacheRows, hp.n_kv_heads,
                                       hp.head_dim, hp.dec_n_layers, cache_type(*session), "voxtral_realtime");
    if (st != SORNAK_STATUS_OK) return st;
    *out = session.release();
    return SORNAK_STATUS_OK;
}

sornak_status run_offline(Session & s, const Model & m, const float * pcm, int n_samples, int32_t delay, bool dumping,
                          int32_t k, std::string * text) {
    const Hparams & hp = m.hparams;
    if (!m.mel) {
        log_message(kLogError, "voxtral_realtime run: model has no MelFrontend");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    const int64_t per_token = samples_per_token(hp), left = m.prompt_ids.n_left_pad_tokens;
    int64_t t0 = now_us();
    {
        // Rounds up to whole audio tokens: with 1280 samples per token, 1281 samples count as 2.
        // The int64_t operand keeps the sum from overflowing int.
        const int64_t n_tok = (n_samples + per_token - 1) / per_token;
        // The buffer starts as silence, and only the clip is copied into it, after the left
        // padding. A clip of one token with delay 30 takes 32 + 1 + 30 + 11 = 74 tokens.
        std::vector<float> audio(static_cast<size_t>(per_token * (n_tok + left + delay + kTrailingTokens)), 0.0f);
        std::memcpy(audio.data() + left * per_token, pcm, static_cast<size_t>(n_samples) * sizeof(float));
        int n_mels = 0, n_frames = 0;
        const int fst = m.mel->compute(audio.data(), audio.size(), s.mel, n_mels, n_frames, s.run_threads(), 0);
        if (fst != SORNAK_STATUS_OK) {
            log_message(kLogError, "voxtral_realtime run: mel compute failed (%s)", sornak_status_string(fst));
            return static_cast<sornak_status>(fst);
        }
        // encode_clip indexes the features by hp.num_mel_bins, so another bin count would mix up
        // bins and frames.
        if (n_mels != hp.num_mel_bins) {
            log_message(kLogError, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.num_mel_bins);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
        s.frontend_us = now_us() - t0;
        if (dumping) {
            const int64_t shape[2] = {n_mels, n_frames};
            dump_host_f32("enc.mel.in", s.mel.data(), int64_t{n_mels} * n_frames, shape, 2, "frontend.mel");
        }
        sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "voxtral_realtime run");
        if (st != SORNAK_STATUS_OK) return st;
        t0 = now_us();
        if ((st = encode_clip(s, m, n_frames, dumping)) != SORNAK_STATUS_OK) return st;
        s.encode_us = now_us() - t0;
    }
    sornak_status st = compute_ada_scales(s, m, delay);
    if (st != SORNAK_STATUS_OK) return st;

    Decoding d;
    // One bos, the left pads and one pad for each token of delay: 1 + 32 + 30 = 63 with kRunDelay.
    d.p = 1 + static_cast<int32_t>(left) + delay;
    d.n_audio = static_cast<int32_t>(s.audio_embeds.size() / static_cast<size_t>(hp.hidden_size));
    d.prompt.assign(static_cast<size_t>(d.p), m.prompt_ids.streaming_pad_id);
    d.prompt[0] = m.prompt_ids.bos_id;
    // At least one audio position must remain after the prompt, otherwise there is nothing to
    // decode.
    if (d.p >= d.n_audio) {
        log_message(kLogError, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", d.p, d.n_audio);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    if (d.n_audio >= hp.max_position_embeddings) {
        log_message(kLogError,
                    "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                    "sornak_capabilities.max_audio_ms.",
                    d.n_audio + 1, hp.max_position_embeddings);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    // The cache is kept between runs and replaced only when too small, by the same two conditions
    // cache_rows_for satisfies. The old one is freed first, so the two never take up memory
    // together.
    if (s.dec_kv.n_ctx <= d.n_audio || s.dec_kv.n_ctx < d.n_audio + k) {
        causal_lm::kv_free(&s.dec_kv);
        if (!causal_lm::kv_init(&s.dec_kv, m.backends.primary, cache_rows_for(d.n_audio, k), hp.n_kv_heads, hp.head_dim,
                                hp.dec_n_layers, cache_type(s))) {
            log_message(kLogError, "voxtral_realtime run: KV cache allocation failed — out of memory.");
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
    }
    t0 = now_us();
    // Clears what an earlier run left in the kept cache, and the counters restart with it before
    // the prefill graph is built.
    ggml_backend_buffer_clear(s.dec_kv.buffer, 0);
    s.dec_kv.n_past = s.dec_kv.n_used = 0;
    if ((st = prefill(s, m, d)) != SORNAK_STATUS_OK) return st;
    // Prefill's prediction is already on the host, so its graph is no longer needed and the
    // decoding graph gets a new context.
    if (!fresh_context(s, 128)) return SORNAK_STATUS_OUT_OF_MEMORY;
    st = k == 0 ? step_decode(s, m, d) : verify_decode(s, m, d, k);
    if (st != SORNAK_STATUS_OK) return st;
    s.decode_us = now_us() - t0;
    // Comes after the decode time is taken, so dumping is not counted in it.
    if (dumping && (st = dump_pass(s, m, d)) != SORNAK_STATUS_OK) return st;
    s.raw_text = m.tokenizer_.decode(d.generated.data(), static_cast<int32_t>(d.generated.size()));
    *text = decode_text(m, d.generated);
    return SORNAK_STATUS_OK;
}

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    auto * session = dynamic_cast<Session *>(base);
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const Model *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (session->abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    const bool dumping = dump_enabled();
    std::string text;
    const sornak_status st =
        run_offline(*session, *model, pcm, n_samples, kRunDelay, dumping, verify_width(params), &text);
    if (st != SORNAK_STATUS_OK) return st;
    // A copy, because store_whole_text is handed the session that owns raw_text.
    const std::string raw = session->raw_text;
    store_whole_text(*session, std::move(text), raw, audio_duration_ms(n_samples, model->hparams.sample_rate));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::voxtral_realtime
