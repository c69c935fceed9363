// The parakeet descriptor and its hooks for sessions, runs and extension records; the load hook
// is in load.cpp.
#include "arch/parakeet/longform_plan.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/runs.h"
#include "arch/parakeet/stream.h"
#include "model/arch_descriptors.h"

namespace sornak::parakeet {

// The address of this table also serves as the model's identity: init_context and ext_supported
// turn away a model whose descriptor does not point here.
const sornak_arch_ops arch_ops = {
    .name = "parakeet",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finish = stream_finish,
    .stream_reset = stream_reset,
    .ext_supported = ext_supported,
};

// Drops what lives only for one run: the pointer to the encoder output and the chunk encoder's
// graph.
void ParakeetSession::end_run() {
    enc_out = nullptr;
    chunk_encoder.drop_graph();
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    // The session holds a plain pointer to the model, so the model must outlive it. `*out` is
    // written only on success.
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<ParakeetSession>();
    session->model = model;
    session->take_params(params);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

// Arguments are checked before clear_result, so a rejected call leaves the previous result in
// place.
sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params * params) {
    auto * session = dynamic_cast<ParakeetSession *>(base);
    if (!session || !pcm || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const ParakeetModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    session->clear_result();
    // Diarization is tested before length, so a long recording with it switched on goes to the
    // multitalker path and not to run_longform. A request for it on a model without a diarizer
    // falls through to the ordinary paths without an error.
    if (params && params->diarize == SORNAK_TOGGLE_ON && model->diarizer) {
        return run_multitalker(*session, *model, pcm, n_samples, params);
    }
    if (needs_longform(*model, n_samples)) return run_longform(*session, *model, pcm, n_samples, params);
    return run_utterance(*session, *model, pcm, n_samples, params, nullptr);
}

bool needs_longform(const ParakeetModel & model, int n_samples) {
    // Audio longer than one segment of the long-form segmenter is cut at pauses.
    return model.hparams.has_vad && !fits_one_segment(n_samples, longform_config(model.hparams));
}

// Only stream extensions exist here, and the model's attention style decides the one tag it takes.
// A model with any other style accepts none.
bool ext_supported(const sornak_model * base, int kind, uint32_t tag) {
    const auto * model = dynamic_cast<const ParakeetModel *>(base);
    if (!model || model->descriptor != &arch_ops || kind != SORNAK_EXT_KIND_STREAM) return false;
    switch (model->hparams.att_context_style) {
        case fastconformer::kAttChunkedLimited:
            return tag == SORNAK_EXT_TAG_PKST;
        case fastconformer::kAttChunkedLimitedWithRc:
            return tag == SORNAK_EXT_TAG_PKBS;
        default:
            return false;
    }
}

}  // namespace sornak::parakeet
