// The single-utterance run: filter-bank features, the SAN-M encoder and the adaptor, the chat
// prompt with the hot words and the instruction around the audio rows, and the family's prefill
// and greedy steps.
#include "arch/funasr_nano/run.h"

#include <ggml-backend.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/prompt.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/generation_budget.h"
#include "decode/whole_text_result.h"
#include "graph/sanm.h"

namespace sornak::funasr_nano {
namespace {

// Context sizes in MiB, shifted left by 20 where bytes are needed; 32 becomes 33554432. Each graph
// kind has its own size because the context is reset for the encoder and again for the adaptor.
constexpr size_t kEncoderContextMib = 32;
constexpr size_t kAdaptorContextMib = 8;
constexpr size_t kPrefillContextMib = 16;
constexpr size_t kStepContextMib = 8;
constexpr size_t kSchedulerNodes = 16384;
constexpr int kSiteEncoder = 121, kSiteAdaptor = 122, kSitePrefill = 123, kSiteStep = 124;

// The encoder and adaptor graphs share one scheduler, so the previous graph's allocation has to be
// dropped first. After this call the tensors of the earlier graph can no longer be read.
bool allocate(FunAsrNanoSession & s, ggml_cgraph * graph, int site) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "funasr_nano", site, -1);
}

// Runs an allocated graph whose inputs are already set. The time is added to `elapsed_us`, not
// assigned, and is counted for a failed computation too, so the caller supplies the starting
// value.
sornak_status compute(FunAsrNanoSession & s, ggml_cgraph * graph, const char * label, const char * what,
                      int64_t * elapsed_us) {
    const int64_t t0 = now_us();
    const ggml_status st = compute_graph(s.run_sched, graph, s.run_threads());
    *elapsed_us += now_us() - t0;
    if (st == GGML_STATUS_SUCCESS) return SORNAK_STATUS_OK;
    log_message(kLogError, "%s: %s graph compute failed (%d)", label, what, static_cast<int>(st));
    return SORNAK_STATUS_BACKEND_ERROR;
}

// Copies a tensor to host memory. The vector is sized by element count but the copy by bytes, so
// the tensor must be F32: 512 x 50 elements make 25600 floats and 102400 bytes.
void read_output(const ggml_tensor * t, std::vector<float> * out) {
    out->resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out->data(), 0, ggml_nbytes(t));
}

void dump_encoder(const EncoderGraph & g) {
    dump_tensor("enc.embed.out", g.embed, "encoder.embed.pos_added");
    sanm::dump_taps(g.taps);
}

void dump_adaptor(const AdaptorGraph & g) {
    dump_tensor("adaptor.linear1.out", g.linear1, "adaptor.linear1");
    dump_tensor("adaptor.linear2.out", g.linear2, "adaptor.linear2");
    if (g.block0) dump_tensor("adaptor.blocks.0.out", g.block0, "adaptor.blocks.0");
    dump_tensor("adaptor.out", g.output, "adaptor.out");
}

void dump_prefill(const PrefillGraph & g, int32_t n_layers) {
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    if (g.with_audio) dump_tensor("dec.inputs_embeds.with_audio", g.with_audio, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.block0_out, "dec.block.0");
    // Layers count from 0, so a decoder of 28 layers names its last one dec.block.27.out.
    const std::string last = "dec.block." + std::to_string(n_layers - 1) + ".out";
    dump_tensor(last.c_str(), g.last_out, "dec.block.last");
    dump_tensor("dec.out_before_head", g.before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw.prefill", g.logits, "decoder.logits.prefill");
}

// Computes the encoder output for `n_frames` stacked frames and leaves it in s.encoder_out, where
// run_adaptor picks it up. `features` must hold at least n_frames x enc_d_input floats, because
// the upload takes its size from the graph's tensor.
sornak_status run_encoder(FunAsrNanoSession & s, const FunAsrNanoModel & m, const std::vector<float> & features,
                          int32_t n_frames, const char * label, EncodeTimes * times) {
    const FunAsrNanoHparams & hp = m.hparams;
    if (reset_compute_context(s, kEncoderContextMib) != SORNAK_STATUS_OK) {
        log_message(kLogError, "%s: ggml_init for compute_ctx failed", label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph(s.run_ctx, m.weights, hp, n_frames);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // run_adaptor uses this scheduler without ensuring it exists, which is one reason the encoder
    // has to run first.
    sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, label);
    if (st != SORNAK_STATUS_OK) return st;
    if (!allocate(s, g.graph, kSiteEncoder)) {
        log_message(kLogError, "%s: encoder graph allocation failed — out of memory.", label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Inputs can be written only now: the tensors have no memory before the graph is allocated.
    ggml_backend_tensor_set(g.features, features.data(), 0, ggml_nbytes(g.features));
    sinusoidal_positions(&s.positions, hp.enc_d_input, n_frames);
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, ggml_nbytes(g.positions));
    if ((st = compute(s, g.graph, label, "encoder", &times->encoder_us)) != SORNAK_STATUS_OK) return st;
    if (dump_enabled()) dump_encoder(g);
    // The result has to reach host memory here, since run_adaptor resets both the context and the
    // scheduler that hold this graph.
    read_output(g.output, &s.encoder_out);
    return SORNAK_STATUS_OK;
}

// Maps s.encoder_out to the language model's width and leaves the rows in s.audio_embeds.
// `n_frames` must be the count the encoder was just run with, as it sizes the input tensor that is
// filled from that buffer.
sornak_status run_adaptor(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t n_frames, const char * label,
                          EncodeTimes * times) {
    if (reset_compute_context(s, kAdaptorContextMib) != SORNAK_STATUS_OK) return SORNAK_STATUS_OUT_OF_MEMORY;
    const AdaptorGraph g = build_adaptor_graph(s.run_ctx, m.weights, m.hparams, n_frames);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteAdaptor)) {
        log_message(kLogError, "%s: adaptor graph allocation failed — out of memory.", label);
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.input, s.encoder_out.data(), 0, ggml_nbytes(g.input));
    const sornak_status st = compute(s, g.graph, label, "adaptor", &times->adaptor_us);
    if (st != SORNAK_STATUS_OK) return st;
    if (dump_enabled()) dump_adaptor(g);
    read_output(g.output, &s.audio_embeds);
    return SORNAK_STATUS_OK;
}

}  // namespace

// Any graph built earlier in the session's run context is invalid after this call, so its results
// must have been read out already.
sornak_status reset_compute_context(FunAsrNanoSession & s, size_t mib) {
    return s.reset_run_context(mib << 20) ? SORNAK_STATUS_OK : SORNAK_STATUS_OUT_OF_MEMORY;
}

// The limit that run measures the hot-word budget, the prompt length and the decode plan against,
// taken from the session's context setting and the model's position count.
int32_t run_context(const FunAsrNanoModel & m, const FunAsrNanoSession & s) {
    return context_limit(s.n_ctx, m.hparams.max_position_embeddings);
}

// The adaptor is skipped when the encoder fails, so s.audio_embeds may then still hold the rows of
// an earlier run and must not be used.
sornak_status encode_audio(FunAsrNanoSession & s, const FunAsrNanoModel & m, const std::vector<float> & features,
                           int32_t n_frames, const char * label, EncodeTimes * times) {
    const sornak_status st = run_encoder(s, m, features, n_frames, label, times);
    return st == SORNAK_STATUS_OK ? run_adaptor(s, m, n_frames, label, times) : st;
}

// The values are positional and must follow the member order of LmRunSetup. The cache type is
// passed as 0 for F32 and 1 for every other setting. The setup points into the model, which
// therefore has to outlive it.
speech_llm::LmRunSetup lm_run_setup(const FunAsrNanoModel & m, const FunAsrNanoSession & s) {
    return {&m.decoder,       m.backends.primary, s.kv_type == SORNAK_KV_F32 ? 0 : 1,
            m.hparams.eos_id, s.flash_decoder,    "funasr_nano"};
}

speech_llm::PromptDecodeSetup prompt_decode_setup(const FunAsrNanoModel & m, const FunAsrNanoSession & s) {
    speech_llm::PromptDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.run_label = "funasr_nano run";
    setup.step_label = "funasr_nano step";
    setup.prefill_context_bytes = kPrefillContextMib << 20;
    setup.step_context_bytes = kStepContextMib << 20;
    setup.dump_gen8 = "decoder.logits.gen8";
    return setup;
}

// Takes one utterance from samples to stored text: features, encoder and adaptor, hot words,
// prompt, then prefill and greedy steps. The hot words come after the encoding because their
// budget depends on the number of audio tokens. Intermediate buffers live in the session, so one
// session cannot serve two runs at once.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    // A null session also ends up as null here, so the next check covers both a missing session
    // and one of another architecture.
    auto * session = dynamic_cast<FunAsrNanoSession *>(base);
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const FunAsrNanoModel *>(session->model);
    // The front end is an optional that is dereferenced below without another test.
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    FunAsrNanoSession & s = *session;
    const FunAsrNanoModel & m = *model;
    const FunAsrNanoHparams & hp = m.hparams;
    // Checked before clear_result, so a run aborted at this point leaves the previous result in
    // place, as do the argument checks above.
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    s.clear_result();

    int64_t t0 = now_us();
    const int32_t n_frames = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.features, s.run_threads());
    s.frontend_us = now_us() - t0;
    if (n_frames < 1) {
        log_message(kLogError, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    if (dump_enabled()) {
        const int64_t shape[2] = {n_frames, hp.enc_d_input};
        dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), int64_t{n_frames} * hp.enc_d_input, shape, 2,
                      "frontend.lfr.cmvn");
    }
    EncodeTimes enc;
    sornak_status st = encode_audio(s, m, s.features, n_frames, "funasr_nano run", &enc);
    if (st != SORNAK_STATUS_OK) return st;
    // The time stored is that of the encoder graph's computation alone; the adaptor's is measured
    // separately in enc.
    s.encode_us = enc.encoder_us;

    // With the low frame rate 50 feature frames become (50 - 1) / 8 + 1 = 7 audio tokens, and from
    // here on lengths are counted in these tokens.
    const int32_t n_audio = audio_token_count(n_frames, hp.use_low_frame_rate), limit = run_context(m, s);
    const char * language = params ? params->language : nullptr;
    PromptTokens hot;
    // Hot words get what the audio and the 304 reserved positions leave: with a limit of 2048 and
    // 300 audio tokens, 1444 tokens. Terms beyond that are dropped, while audio that is too long
    // is reported by the length check below.
    st = build_vocabulary_text(m.vocab, params, limit - n_audio - kReservedPositions, "funasr_nano run", &hot);
    if (st != SORNAK_STATUS_OK) return st;
    speech_llm::AudioPrompt prompt;
    st = build_prompt(m.vocab, m.chat, hot.vocab_text, language, default_itn(m, params), n_audio, &prompt);
    if (st != SORNAK_STATUS_OK) return st;
    const int32_t t_prompt = prompt.length();
    // The 48 prompt positions above were an allowance; now the real length is known, and a long
    // language text may have exceeded it. With a limit of 2048 a prompt of 1792 tokens still
    // passes and 1793 fails. The sum is done in 64 bits.
    if (int64_t{t_prompt} + kOutputPositions > limit)
        return speech_llm::input_too_long("funasr_nano run", n_audio, t_prompt - n_audio, limit,
                                          t_prompt + kOutputPositions);
    // The budget's milliseconds are per audio token, so they are paired with n_audio and not with
    // n_frames: at 480 ms, 7 tokens stand for 3360 ms.
    const speech_llm::DecodePlan plan =
        speech_llm::plan_decode(m.budget.ms_per_encoder_frame, n_audio, t_prompt, limit);

    const int64_t decode_start = now_us();
    // Declared outside the builder because the dump callback refers to it after the builder has
    // returned. Building again overwrites it, so a dump shows the latest graph.
    PrefillGraph prefill;
    const speech_llm::PromptGraphBuilder build = [&](ggml_context * ctx, const KvCache & cache, bool last_row_only) {
        prefill = build_prefill_graph(ctx, m.decoder, cache, t_prompt, n_audio, prompt.prefix(), prompt.suffix(),
                                      s.flash_decoder, last_row_only);
        speech_llm::PromptGraph g;
        g.graph = prefill.graph;
        g.ids = prefill.input_ids;
        g.audio = prefill.audio;
        g.positions = prefill.positions;
        g.mask = prefill.mask;
        g.logits = prefill.logits;
        g.dump = [&] { dump_prefill(prefill, hp.dec_n_layers); };
        return g;
    };
    std::vector<int32_t> tokens;
    st = speech_llm::decode_prompt(s, s.kv, prompt, s.audio_embeds.data(), plan, build, prompt_decode_setup(m, s),
                                   &tokens);
    // Truncated or repetitive output still counts as a result: its text is stored like that of a
    // full run, and the status is returned at the end. Any other failure leaves the result
    // cleared.
    if (st != SORNAK_STATUS_OK && st != SORNAK_STATUS_OUTPUT_TRUNCATED && st != SORNAK_STATUS_OUTPUT_REPETITION)
        return st;
    std::string text = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s.decode_us = now_us() - decode_start;
    // The copy has to be taken before `text` is moved from. Raw and final text are equal, as
    // nothing is rewritten after decoding.
    std::string raw = text;
    // The duration comes from the sample count, not from the frames: 16000 samples at 16000 Hz are
    // 1000 ms.
    store_whole_text(s, std::move(text), std::move(raw), audio_duration_ms(n_samples, hp.sample_rate));
    return st;
}

// Passes run itself as the callback, so each utterance handed to it meets the same checks as a
// single run.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    return batch_serial_run(session, pcm, n_samples, n_utterances, params, run);
}

}  // namespace sornak::funasr_nano
