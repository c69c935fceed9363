// The sortformer descriptor and its diarization role table; the load hook is in load.cpp.
#include <algorithm>
#include <memory>

#include "arch/sortformer/model.h"
#include "arch/sortformer/offline_forward.h"
#include "arch/sortformer/stream_settings.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "model/arch_descriptors.h"
#include "model/diarize_output.h"

namespace sornak::sortformer {
namespace {

// The smallest size diarize_check_params lets an extension declare, here the whole struct.
constexpr uint64_t kExtMinSize = sizeof(sornak_sortformer_diarize_ext);
// Presets run from 0 to this value.
constexpr uint32_t kLastPreset = 3;
constexpr size_t kSchedulerNodes = 8192;

// The cast examines nothing. Tag and size are checked by diarize_check_params, and diarize_run
// does not repeat that, so the parameters must have passed it first.
const sornak_sortformer_diarize_ext * extension(const sornak_diarize_params * params) {
    return params ? static_cast<const sornak_sortformer_diarize_ext *>(params->ext) : nullptr;
}

}  // namespace

const sornak_diarize_ops diarize_ops = {
    .max_speakers = diarize_max_speakers,
    .session_new = diarize_session_new,
    .check_params = diarize_check_params,
    .run = diarize_run,
};

const sornak_arch_ops arch_ops = {
    .name = "sortformer",
    .load = load,
    .ext_supported = ext_supported,
    .diarize_ops = &diarize_ops,
};

// All three must hold, so a null model supports no extension.
bool ext_supported(const sornak_model * model, int kind, uint32_t tag) {
    return model && kind == SORNAK_EXT_KIND_DIARIZE && tag == SORNAK_EXT_TAG_SFDR;
}

// Gives 0 for null or for a model of another architecture.
int diarize_max_speakers(const sornak_model * base) {
    const auto * model = dynamic_cast<const SortformerModel *>(base);
    return model ? model->hparams.max_speakers : 0;
}

// The caller takes ownership of the session.
sornak_diarize_session * diarize_session_new() { return std::make_unique<SortformerSession>().release(); }

// No extension is valid and means the defaults.
sornak_status diarize_check_params(const sornak_diarize_params * params) {
    const sornak_sortformer_diarize_ext * ext = extension(params);
    if (!ext) return SORNAK_STATUS_OK;
    // The header is checked before latency_preset is read, because a shorter struct might not
    // contain that field.
    const sornak_status st =
        sornak_ext_check(reinterpret_cast<const sornak_ext_header *>(ext), SORNAK_EXT_TAG_SFDR, kExtMinSize);
    if (st != SORNAK_STATUS_OK) return st;
    // The unsigned cast lets one comparison cover both ends: 3 passes, 4 is refused, and -1
    // becomes 4294967295 and is refused too.
    return static_cast<uint32_t>(ext->latency_preset) > kLastPreset ? SORNAK_STATUS_INVALID_ARGUMENT : SORNAK_STATUS_OK;
}

// Runs samples through the mel front end, then the streaming network, then copies the speaker
// probabilities out. Nothing is written to out until the network has succeeded, so a failed run
// leaves it as it was.
sornak_status diarize_run(sornak_diarize_session * base, const float * pcm, int n_samples,
                          const sornak_diarize_params * params, DiarizeOutput * out) {
    auto * session = dynamic_cast<SortformerSession *>(base);
    // Zero samples is allowed through, and the front end decides what to make of it.
    if (!session || !pcm || n_samples < 0 || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    // A request made before the run starts ends it before any features are computed.
    if (session->abort_requested()) return SORNAK_STATUS_ABORTED;
    const auto * model = dynamic_cast<const SortformerModel *>(session->model);
    if (!model || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    const sornak_sortformer_diarize_ext * ext = extension(params);
    // Without an extension the run uses preset 0.
    const uint32_t preset = ext ? static_cast<uint32_t>(ext->latency_preset) : 0;
    dump_init();

    const int64_t frontend_start = now_us();
    int n_mels = 0, n_frames = 0;
    // The features stay in the session, with n_mels and n_frames giving their extent for both
    // forward passes below.
    const int fst = model->frontend->compute(pcm, static_cast<size_t>(n_samples), session->features, n_mels, n_frames,
                                             session->run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "sortformer diarize: MelFrontend::compute failed (%s)", sornak_status_string(fst));
        return static_cast<sornak_status>(fst);
    }
    session->frontend_us = now_us() - frontend_start;
    sornak_status st = SORNAK_STATUS_OK;
    // An extra pass made only on request, over the same features. Its failure ends the run before
    // streaming begins.
    if (offline_dump_requested() &&
        (st = offline_forward_dump(*session, *model, session->features, n_mels, n_frames)) != SORNAK_STATUS_OK)
        return st;

    const StreamSettings settings = stream_settings(model->hparams, preset);
    // Must succeed before stream_forward, which is handed session->run_sched.
    st = session->ensure_run_scheduler(model->backends.backends, kSchedulerNodes, "sortformer");
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t encode_start = now_us();
    const StreamModel stream_model{model->hparams, model->encoder, model->encoder_weights, model->head,
                                   model->backend_name.c_str()};
    st = stream_forward(session->stream, stream_model, session->run_sched, session->run_threads(), settings,
                        session->features.data(), n_mels, n_frames, session);
    if (st != SORNAK_STATUS_OK) return st;
    // Covers stream_forward alone, since the clock starts after the scheduler is ready. A failed
    // pass leaves the old value.
    session->encode_us = now_us() - encode_start;

    const int32_t d = model->hparams.enc_subsampling_factor, n_spk = model->hparams.max_speakers;
    // Rounds up, so a partial group of mel frames still yields an output frame: 1001 frames at a
    // factor of 8 give 126. The min keeps the count within what the stream produced, and a factor
    // of zero or less gives none.
    const int32_t n_out = std::min(d > 0 ? (n_frames + d - 1) / d : 0, session->stream.cache.out_frames);
    const auto & probs = session->stream.cache.out_probs;
    // Values lie frame by frame, n_spk to each: 126 frames with 4 speakers copy the first 504. The
    // cast widens the product before it is used as an offset.
    out->probs.assign(probs.begin(), probs.begin() + static_cast<ptrdiff_t>(n_out) * n_spk);
    if (dump_enabled()) {
        const int64_t shape[2] = {n_out, n_spk};
        dump_host_f32("diar.probs", out->probs.data(), static_cast<int64_t>(out->probs.size()), shape, 2, "diarize");
    }
    out->n_frames = n_out;
    out->n_speakers = n_spk;
    out->frame_ms = frame_ms(model->hparams);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::sortformer
