// The sortformer descriptor and its diarization role table; the load hook is in load.cpp.
#include <memory>

#include "arch/sortformer/model.h"
#include "model/arch_descriptors.h"
#include "model/diarize_output.h"

namespace sornak::sortformer {
namespace {

constexpr uint64_t kExtMinSize = sizeof(sornak_sortformer_diarize_ext);
constexpr uint32_t kLastPreset = 3;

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

bool ext_supported(const sornak_model * model, int kind, uint32_t tag) {
    return model && kind == SORNAK_EXT_KIND_DIARIZE && tag == SORNAK_EXT_TAG_SFDR;
}

int diarize_max_speakers(const sornak_model * base) {
    const auto * model = dynamic_cast<const SortformerModel *>(base);
    return model ? model->hparams.max_speakers : 0;
}

sornak_diarize_session * diarize_session_new() { return std::make_unique<SortformerSession>().release(); }

sornak_status diarize_check_params(const sornak_diarize_params * params) {
    const sornak_sortformer_diarize_ext * ext = extension(params);
    if (!ext) return SORNAK_STATUS_OK;
    const sornak_status st =
        sornak_ext_check(reinterpret_cast<const sornak_ext_header *>(ext), SORNAK_EXT_TAG_SFDR, kExtMinSize);
    if (st != SORNAK_STATUS_OK) return st;
    return static_cast<uint32_t>(ext->latency_preset) > kLastPreset ? SORNAK_STATUS_INVALID_ARGUMENT : SORNAK_STATUS_OK;
}

sornak_status diarize_run(sornak_diarize_session * base, const float * pcm, int n_samples,
                          const sornak_diarize_params *, DiarizeOutput * out) {
    auto * session = dynamic_cast<SortformerSession *>(base);
    if (!session || !pcm || n_samples < 0 || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    if (session->abort_requested()) return SORNAK_STATUS_ABORTED;
    const auto * model = dynamic_cast<const SortformerModel *>(session->model);
    if (!model || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The streaming forward that turns features into speaker activity is not built yet.
    return SORNAK_STATUS_NOT_IMPLEMENTED;
}

}  // namespace sornak::sortformer
