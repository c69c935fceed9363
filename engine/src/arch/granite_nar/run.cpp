// The run: stacked features, the encoder with its BPE window head, the first hypothesis, the
// projector, the slot sequence, one pass of the language model over audio and slots, and the
// collapsed slot predictions as the transcript.
#include <ggml-backend.h>
#include <ggml-cpp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite_nar/graphs.h"
#include "arch/granite_nar/model.h"
#include "arch/granite_nar/slots.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/generation_budget.h"
#include "decode/whole_text_result.h"
#include "granite/stacked_mel.h"

namespace sornak::granite_nar {
namespace {

constexpr const char * kLabel = "granite_nar run";
// Context sizes in MiB, shifted left by 20 where they are used: 32 << 20 is 33554432 bytes.
constexpr size_t kEncoderContextMib = 32;
constexpr size_t kProjectorContextMib = 16;
constexpr size_t kDecoderContextMib = 128;
constexpr size_t kSchedulerNodes = 32768;
constexpr int kSiteEncoder = 460, kSiteProjector = 581, kSiteDecoder = 685;

sornak_status out_of_memory(const char * what) {
    log_message(kLogError, "%s: %s — out of memory.", kLabel, what);
    return SORNAK_STATUS_OUT_OF_MEMORY;
}

// Encoder, projector and decoder share one scheduler, and the reset drops the preceding graph's
// allocation. Whatever a later stage needs must therefore be copied to the host before the next
// call, as encode and project do with their outputs.
bool allocate(GraniteNarSession & s, ggml_cgraph * graph, int site, int64_t extent) {
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "granite_nar", site, extent);
}

// Writes the elapsed time only after a successful compute, so a failed stage leaves the session's
// earlier figure in place. A null pointer means that the time is not kept.
sornak_status compute(GraniteNarSession & s, ggml_cgraph * graph, const char * what, int64_t * us) {
    const int64_t t0 = now_us();
    const ggml_status st = compute_graph(s.run_sched, graph, s.run_threads());
    if (st != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: %s compute failed (%d)", kLabel, what, static_cast<int>(st));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    if (us) *us = now_us() - t0;
    return SORNAK_STATUS_OK;
}

// Accepts null for a graph without a padding input. The buffer holds one float per element, so the
// tensor has to be F32 for the byte count to match.
void upload_zeros(ggml_tensor * t) {
    if (!t) return;
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
    ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
}

// Joins the chunks in list order, each written behind the ids already read: chunks of 100 and 40
// ids give 140, the second starting at index 100. The chunks have to be I32, as the byte count
// comes from the tensor and the room from its element count.
std::vector<int32_t> read_ids(const std::vector<ggml_tensor *> & chunks) {
    std::vector<int32_t> ids;
    for (const ggml_tensor * c : chunks) {
        const size_t first = ids.size();
        ids.resize(first + static_cast<size_t>(ggml_nelements(c)));
        ggml_backend_tensor_get(c, ids.data() + first, 0, ggml_nbytes(c));
    }
    return ids;
}

void store_text(GraniteNarSession & s, const GraniteNarModel & m, std::string text, int n_samples) {
    // Copied before text is moved from; the result stores the same string as text and as raw text.
    std::string raw = text;
    store_whole_text(s, std::move(text), std::move(raw), audio_duration_ms(n_samples, m.hparams.sample_rate));
}

// The encoder over the session's stacked rows: captures into the session, the window ids and
// masses into the lists.
sornak_status encode(GraniteNarSession & s, const GraniteNarModel & m, std::vector<int32_t> * ids,
                     std::vector<float> * masses) {
    const GraniteNarHparams & hp = m.hparams;
    // The encoder graph lives in the session's own run context, unlike the other two graphs, whose
    // contexts are local to their functions.
    if (!s.reset_run_context(kEncoderContextMib << 20)) return out_of_memory("compute context allocation failed");
    const EncoderGraph g =
        build_encoder_graph(s.run_ctx, m.weights, hp, s.n_frames, s.flash_encoder, m.backend_name.c_str());
    // Without captures the projector would have no input, so the run ends here before anything is
    // allocated.
    if (!g.graph || !g.captures) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // The only place in a run where the scheduler is set up. project and decode use it as it
    // stands, so encode has to come first.
    if (s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, kLabel) != SORNAK_STATUS_OK) {
        log_message(kLogError, "%s: sched_new failed", kLabel);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // The graph's inputs have no storage until this succeeds, which is why the features and
    // attention inputs are uploaded after it and not while the graph is built.
    if (!allocate(s, g.graph, kSiteEncoder, s.n_frames)) return out_of_memory("encoder graph allocation failed");
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    granite_family::upload_block_attention(g.attention, hp.enc_max_pos_emb);
    sornak_status st = compute(s, g.graph, "encoder", &s.encode_us);
    if (st != SORNAK_STATUS_OK) return st;
    if (dump_enabled()) {
        for (const ggml_tensor * tap : g.taps) dump_tensor(tap->name, tap, "encoder");
        if (g.ctc_logits) dump_tensor("enc.ctc_logits", g.ctc_logits, "encoder");
    }
    // Held in host memory because the projector's allocation resets the scheduler that owns this
    // tensor's storage.
    s.captures.resize(static_cast<size_t>(ggml_nelements(g.captures)));
    ggml_backend_tensor_get(g.captures, s.captures.data(), 0, ggml_nbytes(g.captures));
    // Cleared before the early return below, so that empty masses tell run() there was no window
    // to read. The captures are already stored by then.
    masses->clear();
    ids->clear();
    if (!g.window_mass || g.n_windows < 1) return SORNAK_STATUS_OK;
    masses->resize(static_cast<size_t>(ggml_nelements(g.window_mass)));
    ggml_backend_tensor_get(g.window_mass, masses->data(), 0, ggml_nbytes(g.window_mass));
    *ids = read_ids(g.bpe_argmax);
    return SORNAK_STATUS_OK;
}

// The projector over the captures into the session's audio embeddings, at most T ÷ rate rows.
sornak_status project(GraniteNarSession & s, const GraniteNarModel & m) {
    const GraniteNarHparams & hp = m.hparams;
    // The last field is no_alloc: the context holds only tensor and graph descriptions, and the
    // scheduler provides the storage for their data.
    const ggml_init_params params{kProjectorContextMib << 20, nullptr, true};
    // Frees the context on every return, and with it the tensors that g points to, so results have
    // to reach the session before the function ends.
    const ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) return out_of_memory("projector compute context allocation failed");
    const ProjectorGraph g = build_projector_graph(ctx.get(), m.weights, hp, s.n_frames);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteProjector, s.n_frames)) return out_of_memory("projector graph allocation failed");
    // The captures must come from an encoder pass over the same n_frames, since the graph is sized
    // by that count and the upload takes its length from the tensor.
    ggml_backend_tensor_set(g.enc_in, s.captures.data(), 0, ggml_nbytes(g.enc_in));
    upload_zeros(g.pad);
    const sornak_status st = compute(s, g.graph, "projector", nullptr);
    if (st != SORNAK_STATUS_OK) return st;
    if (dump_enabled()) {
        dump_tensor("proj.qformer.out", g.qformer_out, "projector");
        dump_tensor("proj.out", g.output, "projector");
    }
    // Trailing queries that only cover padding are dropped.
    s.n_audio = std::min(g.n_tokens, s.n_frames / hp.prj_downsample_rate);
    // Sized by the kept rows, and the read below takes its length from this vector and not from
    // the tensor. If the graph yields 24 tokens for 112 frames at rate 5, min(24, 112 / 5) keeps
    // the first 22 rows. dec_hidden is the row width because the load required it to equal
    // prj_llm_dim.
    s.audio_embeddings.resize(static_cast<size_t>(s.n_audio) * static_cast<size_t>(hp.dec_hidden));
    ggml_backend_tensor_get(g.output, s.audio_embeddings.data(), 0, s.audio_embeddings.size() * sizeof(float));
    return SORNAK_STATUS_OK;
}

// The language model over the audio rows and the slots into the collapsed slot predictions.
sornak_status decode(GraniteNarSession & s, const GraniteNarModel & m, const std::vector<int32_t> & slots,
                     bool full_logits, std::vector<int32_t> * out) {
    const GraniteNarHparams & hp = m.hparams;
    const ggml_init_params params{kDecoderContextMib << 20, nullptr, true};
    const ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) return out_of_memory("decoder compute context allocation failed");
    const int32_t ns = static_cast<int32_t>(slots.size());
    const DecoderGraph g = build_decoder_graph(ctx.get(), m.decoder, hp, s.n_audio, ns, s.flash_decoder, full_logits);
    // Either result form will do: the logits of every slot or the argmax ids in chunks. With
    // neither there would be nothing to collapse.
    if (!g.graph || (!g.logits && g.argmax.empty())) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteDecoder, int64_t{s.n_audio} + ns))
        return out_of_memory("decoder graph allocation failed");
    // Takes its length from the tensor, so the session must still hold n_audio full rows, already
    // divided by the embedding multiplier in run().
    ggml_backend_tensor_set(g.audio_in, s.audio_embeddings.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.text_ids, slots.data(), 0, ggml_nbytes(g.text_ids));
    // One unbroken count over audio and slots, with the slots following the audio: 22 audio rows
    // and 9 slots take positions 0 to 30, the first slot sitting at 22.
    std::vector<int32_t> positions(static_cast<size_t>(s.n_audio) + slots.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    const sornak_status st = compute(s, g.graph, "decoder", &s.decode_us);
    if (st != SORNAK_STATUS_OK) return st;
    if (dump_enabled()) {
        dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
        if (g.logits) dump_tensor("dec.text_logits", g.logits, "decoder");
    }
    // Logits are reduced on the host, with ne[0] as the row length and ns rows. Otherwise only the
    // ids chosen in the graph are read back, which moves one integer per slot in place of a whole
    // vocabulary row. Both ways end in collapse_slots.
    if (g.logits) {
        std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
        argmax_collapse(logits.data(), g.logits->ne[0], ns, hp.eos_id, out);
    } else {
        collapse_slots(read_ids(g.argmax), hp.eos_id, out);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

// Runs the stages strictly in order, each handing its result on through the session: features to
// encode, captures to project, audio_embeddings to decode. A session therefore serves one run at a
// time. Audio without a hypothesis is a success with an empty transcript, not an error.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    (void)params;  // nothing of a run's parameters changes what a single pass predicts
    // Gives null for a null session as well as for one that belongs to another architecture; the
    // model is tested the same way below.
    auto * session = dynamic_cast<GraniteNarSession *>(base);
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const GraniteNarModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    GraniteNarSession & s = *session;
    const GraniteNarModel & m = *model;
    const GraniteNarHparams & hp = m.hparams;
    dump_init();
    // Read once here and also passed to decode as full_logits, so that a dumping run has the
    // logits tensor to write out.
    const bool dumping = dump_enabled();
    if (!m.frontend) {
        log_message(kLogError, "%s: model has no MelFrontend", kLabel);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }

    const int64_t t0 = now_us();
    sornak_status st = granite_family::stack_mel_frames(*m.frontend, pcm, n_samples, s.run_threads(), &s.features,
                                                        &s.n_frames, "granite_nar");
    if (st != SORNAK_STATUS_OK) {
        log_message(kLogError, "%s: mel/stack failed (%s)", kLabel, sornak_status_string(st));
        return st;
    }
    s.frontend_us = now_us() - t0;
    if (dumping) {
        const int64_t shape[2] = {s.n_frames, hp.enc_input_dim};
        dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2, "encoder");
    }

    std::vector<int32_t> window_ids, hypothesis;
    std::vector<float> masses;
    if ((st = encode(s, m, &window_ids, &masses)) != SORNAK_STATUS_OK) return st;
    // No windows were read, so there is nothing to seed the slots with and the projector and
    // decoder are skipped.
    if (masses.empty()) {
        store_text(s, m, "", n_samples);
        return SORNAK_STATUS_OK;
    }
    // Fails only when the two lists differ in length, which means the graph's outputs disagree
    // with each other; hence a back-end error and not an argument error.
    if (!bpe_hypothesis(window_ids, masses, hp.bpe_blank_id, &hypothesis)) {
        log_message(kLogError, "%s: BPE head emitted %zu window ids but %zu window masses", kLabel, window_ids.size(),
                    masses.size());
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // Every window was blank. Going on would hand the decoder eight bare filler slots, so the run
    // stops with an empty text.
    if (hypothesis.empty()) {
        store_text(s, m, "", n_samples);
        return SORNAK_STATUS_OK;
    }

    // Refills audio_embeddings on every run. The scaling further down changes those rows in place
    // and relies on this, or a second run would divide them twice.
    if ((st = project(s, m)) != SORNAK_STATUS_OK) return st;
    std::vector<int32_t> slots;
    interleave_pad_slots(hypothesis, hp.eos_id, &slots);
    const int32_t ns = static_cast<int32_t>(slots.size());
    const int32_t limit = context_limit(s.n_ctx, hp.dec_max_position_embeddings);
    // Tested here because n_audio is known only after the projector, and before the decoder graph
    // is built for that size. 1000 audio rows and 50 hypothesis ids need 1000 + 101 = 1101
    // positions. The sum is taken in 64 bits so that it cannot wrap.
    if (int64_t{s.n_audio} + ns > limit) {
        log_message(kLogError,
                    "%s: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten audio or see "
                    "sornak_capabilities.max_audio_ms.",
                    kLabel, s.n_audio, ns, limit);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    // The decoder scales every input row; the audio rows enter as the projector made them.
    if (hp.embedding_multiplier > 0.0f)
        for (float & v : s.audio_embeddings) v *= 1.0f / hp.embedding_multiplier;

    std::vector<int32_t> output;
    if ((st = decode(s, m, slots, dumping, &output)) != SORNAK_STATUS_OK) return st;
    store_text(s, m, m.vocab.decode(output.data(), static_cast<int32_t>(output.size())), n_samples);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite_nar
