// The single-utterance run: stacked features, the encoder and the projector, the chat prompt with
// the audio embeddings in place of its placeholders, the family's prefill and greedy steps, and
// the result with the word-timestamp or speaker-turn tags the model wrote.
#include "arch/granite/run.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "arch/granite/prompt.h"
#include "arch/granite/result.h"
#include "backend/teardown.h"
#include "backend/graph_compute.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/generation_budget.h"
#include "decode/whole_text_result.h"
#include "granite/stacked_mel.h"

namespace sornak::granite {
namespace {

// Context sizes are in MiB and are shifted left by 20 where they are used. They have to hold graph
// and tensor descriptions only, since the tensor data is allocated by the scheduler.
constexpr size_t kEncoderContextMib = 32;
constexpr size_t kProjectorContextMib = 16;
constexpr size_t kPrefillContextMib = 64;
constexpr size_t kStepContextMib = 32;
constexpr size_t kSchedulerNodes = 32768;
constexpr int32_t kMinOutputTokens = 256;
constexpr int32_t kCacheRowStep = 256;
constexpr int kSiteEncoder = 201, kSiteProjector = 202, kSitePrefill = 203, kSiteStep = 204;

bool allocate(GraniteSession & s, ggml_cgraph * graph, int site, int64_t extent) {
    // The encoder and the projector share this scheduler. The reset drops the previous graph's
    // allocation, so anything still needed from that graph must have been copied to host memory
    // before this call.
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "granite", site, extent);
}

sornak_status compute(GraniteSession & s, ggml_cgraph * graph, const char * label, const char * what, int64_t * us) {
    const int64_t t0 = now_us();
    const ggml_status st = compute_graph(s.run_sched, graph, s.run_threads());
    if (st != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: %s compute failed (%d)", label, what, static_cast<int>(st));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    *us = now_us() - t0;
    return SORNAK_STATUS_OK;
}

sornak_status out_of_memory(const char * label, const char * what) {
    log_message(kLogError, "%s: %s — out of memory.", label, what);
    return SORNAK_STATUS_OUT_OF_MEMORY;
}

void dump_encoder(const EncoderGraph & g, const GraniteHparams & hp) {
    // The dump names carry the layer index: with 16 layers the middle block is named 8 and the
    // last one 15.
    const int mid = hp.enc_n_layers / 2, last = hp.enc_n_layers - 1;
    dump_tensor("enc.input_linear.out", g.input_linear, "encoder");
    dump_tensor("enc.block.0.out", g.block_first, "encoder");
    dump_tensor(("enc.block." + std::to_string(mid) + ".out").c_str(), g.block_mid, "encoder");
    dump_tensor(("enc.block." + std::to_string(last) + ".out").c_str(), g.block_last, "encoder");
    dump_tensor("enc.out", g.output, "encoder");
}

void dump_prefill(const PrefillGraph & g, const GraniteHparams & hp) {
    const int mid = hp.dec_n_layers / 2, last = hp.dec_n_layers - 1;
    dump_tensor("dec.token_emb", g.token_emb, "decoder");
    dump_tensor("dec.audio_injected", g.audio_injected, "decoder");
    dump_tensor("dec.block.0.out", g.blocks.first, "decoder");
    dump_tensor(("dec.block." + std::to_string(mid) + ".out").c_str(), g.blocks.mid, "decoder");
    dump_tensor(("dec.block." + std::to_string(last) + ".out").c_str(), g.blocks.last, "decoder");
    dump_tensor("dec.out_before_head", g.before_head, "decoder");
    dump_tensor("dec.logits_raw", g.logits, "decoder");
}

// The projector over the encoder's output rows (E each) into the session's audio embeddings.
sornak_status project(GraniteSession & s, const GraniteModel & m, const std::vector<float> & encoded, int32_t t,
                      const char * label, EncodeTimes * times) {
    // The projector gets a context of its own, freed on return, while s.run_ctx still holds the
    // encoder graph. The null buffer makes ggml allocate the memory itself, and `true` is
    // no_alloc, so tensors get no data until allocate() has run.
    const ggml_init_params params{kProjectorContextMib << 20, nullptr, true};
    const ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) return out_of_memory(label, "projector compute context allocation failed");
    const ProjectorGraph g = build_projector_graph(ctx.get(), m.weights, m.hparams, t);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteProjector, t)) return out_of_memory(label, "projector graph allocation failed");
    // The byte count comes from the graph's input tensor, not from the vector, so `encoded` must
    // hold at least that many bytes. Inputs are set after allocate() because they have no backend
    // memory before it.
    ggml_backend_tensor_set(g.enc_in, encoded.data(), 0, ggml_nbytes(g.enc_in));
    // The padding tensor is optional. Its scheduler memory is not cleared on allocation, so the
    // zeros have to be written or the projector would read leftover values as encoder rows.
    if (g.enc_pad) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.enc_pad)), 0.0f);
        ggml_backend_tensor_set(g.enc_pad, zeros.data(), 0, ggml_nbytes(g.enc_pad));
    }
    sornak_status st = compute(s, g.graph, label, "projector graph", &times->projector_us);
    if (st != SORNAK_STATUS_OK) return st;
    if (dump_enabled()) {
        dump_tensor("proj.qformer.out", g.qformer_out, "projector");
        dump_tensor("proj.out", g.output, "projector");
    }
    // The count and the embeddings are replaced together, only once the compute has succeeded.
    // run() takes n_audio from here for the prompt length, so the two must keep describing the
    // same utterance.
    s.n_audio = g.n_audio;
    s.audio_embeddings.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.audio_embeddings.data(), 0, ggml_nbytes(g.output));
    return SORNAK_STATUS_OK;
}

template <class Result>
void finish_text(const GraniteModel & m, const sornak_run_params * p, const std::string & decoded, int64_t audio_ms,
                 Result * r) {
    const bool prefixed = p && p->transcript_prefix && *p->transcript_prefix;
    std::string text = decoded;
    // For text that is empty or all spaces find_first_not_of returns npos, which min turns into
    // the text's size, so everything is erased.
    if (prefixed) text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
    // Only the branch for the actual Result type is compiled, so the other call does not have to
    // accept this pointer.
    if constexpr (std::is_same_v<Result, UtteranceResult>)
        assemble_utterance_result(m, p, text, audio_ms, r);
    else
        assemble_session_result(m, p, text, audio_ms, r);
    // Must follow the assemble call, which sets raw_text to the stripped text. With the prefix
    // "Hello" and the decoded text " world", the parsers see "world" and raw_text ends as "Hello
    // world".
    if (prefixed) r->raw_text = std::string(p->transcript_prefix) + decoded;
}

speech_llm::PromptDecodeSetup prompt_decode_setup(const GraniteModel & m, const GraniteSession & s) {
    speech_llm::PromptDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.run_label = "granite run";
    setup.step_label = "granite step";
    setup.prefill_context_bytes = kPrefillContextMib << 20;
    setup.step_context_bytes = kStepContextMib << 20;
    return setup;
}

}  // namespace

sornak_status reset_compute_context(GraniteSession & s, size_t mib) {
    return s.reset_run_context(mib << 20) ? SORNAK_STATUS_OK : SORNAK_STATUS_OUT_OF_MEMORY;
}

int32_t run_context(const GraniteModel & m, const GraniteSession & s) {
    return context_limit(s.n_ctx, m.hparams.max_position_embeddings);
}

sornak_status encode_utterance(GraniteSession & s, const GraniteModel & m, const float * features, int32_t t,
                               const char * label, EncodeTimes * times) {
    const GraniteHparams & hp = m.hparams;
    // The context is replaced before the graph is built in it, so tensors of an earlier graph in
    // s.run_ctx must not be used after this point.
    if (reset_compute_context(s, kEncoderContextMib) != SORNAK_STATUS_OK)
        return out_of_memory(label, "compute context allocation failed");
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, hp, t, s.flash_encoder, m.backend_name.c_str());
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // project() does not set up a scheduler itself and relies on this call having succeeded.
    sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, label);
    if (st != SORNAK_STATUS_OK) return st;
    if (!allocate(s, g.graph, kSiteEncoder, t)) return out_of_memory(label, "encoder graph allocation failed");
    ggml_backend_tensor_set(g.mel_in, features, 0, ggml_nbytes(g.mel_in));
    upload_encoder_tables(g, hp);
    if ((st = compute(s, g.graph, label, "encoder graph", &times->encoder_us)) != SORNAK_STATUS_OK) return st;
    if (dump_enabled()) dump_encoder(g, hp);
    // The rows go through host memory because project() resets the scheduler, after which g.output
    // can no longer be read. The vector is sized in floats, so the output has to be an F32 tensor.
    std::vector<float> encoded(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, encoded.data(), 0, ggml_nbytes(g.output));
    return project(s, m, encoded, t, label, times);
}

speech_llm::AudioPrompt audio_prompt(const std::vector<int32_t> & prefix, int32_t n_audio,
                                     const std::vector<int32_t> & suffix) {
    speech_llm::AudioPrompt p;
    p.add(prefix).add_audio(0, n_audio).add(suffix);
    return p;
}

speech_llm::DecodePlan single_plan(const GraniteModel & m, const sornak_run_params * params, int32_t n_audio,
                                   int32_t length, int32_t limit) {
    speech_llm::DecodePlan plan;
    // For a prompt of 300 tokens, a generation budget of 360 and a limit of 4096, the budget stays
    // 360, 660 rows are needed and the cache gets 768.
    const int64_t wanted = std::max(generation_budget(m, params, n_audio), kMinOutputTokens);
    // The outer max gives 0 instead of a negative budget when the prompt alone reaches past the
    // limit. The subtraction is done in 64 bits.
    plan.budget = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(wanted, int64_t{limit} - length), 0));
    const int64_t needed = std::min<int64_t>(limit, int64_t{length} + plan.budget);
    // Rounding up comes after the clamp to the limit, so the cache can have more rows than the
    // context: a limit of 1000 that is fully used gives 1024.
    plan.cache_rows = static_cast<int32_t>((needed + kCacheRowStep - 1) / kCacheRowStep * kCacheRowStep);
    return plan;
}

speech_llm::LmRunSetup lm_run_setup(const GraniteModel & m, const GraniteSession & s) {
    // The values are matched to LmRunSetup by position, so a change to the order of its fields
    // must be repeated here.
    return {&m.decoder,       m.backends.primary, s.kv_type == SORNAK_KV_F32 ? 0 : 1,
            m.hparams.eos_id, s.flash_decoder,    "granite"};
}

void store_decoded(const GraniteModel & m, const sornak_run_params * p, const std::string & decoded, int64_t audio_ms,
                   sornak_session * r) {
    finish_text(m, p, decoded, audio_ms, r);
}

void store_decoded(const GraniteModel & m, const sornak_run_params * p, const std::string & decoded, int64_t audio_ms,
                   UtteranceResult * r) {
    finish_text(m, p, decoded, audio_ms, r);
}

int64_t utterance_ms(const GraniteModel & m, int n_samples) {
    return audio_duration_ms(n_samples, m.hparams.sample_rate);
}

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    auto * session = dynamic_cast<GraniteSession *>(base);
    // The cast gives null for a null base as well as for another session type, so this test has to
    // come before session->model is read.
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const GraniteModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    GraniteSession & s = *session;
    const GraniteModel & m = *model;
    const GraniteHparams & hp = m.hparams;
    dump_init();
    if (!m.frontend) {
        log_message(kLogError, "granite run: model has no MelFrontend");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }

    const int64_t t0 = now_us();
    int32_t frames = 0;
    sornak_status st =
        granite_family::stack_mel_frames(*m.frontend, pcm, n_samples, s.run_threads(), &s.features, &frames, "granite");
    if (st != SORNAK_STATUS_OK) {
        log_message(kLogError, "granite run: mel/stack failed (%s)", sornak_status_string(st));
        return st;
    }
    s.frontend_us = now_us() - t0;
    if (dump_enabled()) {
        const int64_t shape[2] = {frames, hp.enc_input_dim};
        dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2, "encoder");
    }
    EncodeTimes et;
    if ((st = encode_utterance(s, m, s.features.data(), frames, "granite run", &et)) != SORNAK_STATUS_OK) return st;
    s.encode_us = et.encoder_us;

    // s.n_audio is valid only after encode_utterance has succeeded, since the projector step sets
    // it.
    const int32_t limit = run_context(m, s), n_audio = s.n_audio;
    std::vector<int32_t> prefix, suffix;
    // What remains for vocabulary after the audio and the reserve: a limit of 4096 with 1000 audio
    // embeddings leaves 2776 tokens. With long audio the value turns negative, which build_prompt
    // takes as no vocabulary.
    if ((st = build_prompt(m, params, limit - n_audio - kPromptReserve, &prefix, &suffix)) != SORNAK_STATUS_OK)
        return st;
    const speech_llm::AudioPrompt prompt = audio_prompt(prefix, n_audio, suffix);
    const int32_t t_prompt = prompt.length();
    // Past this test at least kMinOutputTokens positions are free, so the budget from single_plan
    // is never below 256 here. The sum is made in 64 bits to keep it from overflowing.
    if (limit < int64_t{t_prompt} + kMinOutputTokens) {
        log_message(kLogError,
                    "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                    "%d-token context (need %d). Shorten the audio (see sornak_capabilities.max_audio_ms), split it "
                    "into segments, or shorten the transcript prefix.",
                    n_audio, t_prompt - n_audio, limit, t_prompt + kMinOutputTokens);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    const speech_llm::DecodePlan plan = single_plan(m, params, n_audio, t_prompt, limit);

    // Declared outside the builder because the dump callback refers to it after the builder has
    // returned. It has to live until decode_prompt is done, and a repeated build replaces what the
    // callback will dump.
    PrefillGraph prefill;
    const speech_llm::PromptGraphBuilder build = [&](ggml_context * ctx, const KvCache & cache, bool last_row_only) {
        prefill = build_prefill_graph(ctx, m.decoder, cache, t_prompt, n_audio, prompt.prefix(), prompt.suffix(),
                                      s.flash_decoder, last_row_only);
        speech_llm::PromptGraph g;
        g.graph = prefill.graph;
        g.ids = prefill.input_ids;
        g.audio = prefill.audio_features;
        g.positions = prefill.positions;
        g.mask = prefill.mask;
        g.logits = prefill.logits;
        g.dump = [&] { dump_prefill(prefill, hp); };
        return g;
    };
    std::vector<int32_t> tokens;
    speech_llm::PromptDecodeTimes dt;
    st = speech_llm::decode_prompt(s, s.kv, prompt, s.audio_embeddings.data(), plan, build, prompt_decode_setup(m, s),
                                   &tokens, &dt);
    // Truncated and repetitive output still counts as a result: the text is decoded and stored,
    // and the status is returned at the end so that the caller can tell. Other failures leave
    // before any result is stored.
    if (st != SORNAK_STATUS_OK && st != SORNAK_STATUS_OUTPUT_TRUNCATED && st != SORNAK_STATUS_OUTPUT_REPETITION)
        return st;
    s.decode_us = dt.prefill_compute_us;
    const std::string decoded = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    store_decoded(m, params, decoded, utterance_ms(m, n_samples), static_cast<sornak_session *>(&s));
    return st;
}

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    // run is handed over as the function for a single utterance, so its signature has to stay in
    // step with batch_serial_run. Each call of it overwrites the session's features, audio
    // embeddings and result.
    return batch_serial_run(session, pcm, n_samples, n_utterances, params, run);
}

}  // namespace sornak::granite
