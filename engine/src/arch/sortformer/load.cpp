// The stand-alone sortformer load hook: hyper-parameters, front end, encoder and head weights on
// the chosen back ends, and the folded conv batch norms.
#include <string>

#include "arch/sortformer/model.h"
#include "core/log.h"
#include "fastconformer/weights.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"

namespace sornak::sortformer {
namespace {

constexpr const char * kName = "sortformer";
// Stands in when the file names no variant, so the model's variant is never left empty.
constexpr const char * kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";
constexpr uint16_t kFeatureDiarizer = 0x8;

sornak_status build_frontend(const SortformerHparams & hp, std::optional<MelFrontend> * out) {
    // The band's upper edge is fixed, so the file's sample rate has to reach it: 8000 Hz needs at
    // least 16000 samples per second.
    sornak_status st = fastconformer::check_band_fits(hp.sample_rate, kMelFmax);
    if (st != SORNAK_STATUS_OK) return st;
    const MelConfig config = mel_config(hp);
    // The configuration is examined before the front end is constructed from it, so a bad one ends
    // as a logged load error and `out` stays unset.
    if (const std::string problem = mel_config_problem(config); !problem.empty()) {
        log_message(kLogError, "sortformer: %s", problem.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    out->emplace(config);
    return SORNAK_STATUS_OK;
}

// The order matters: the encoder record and front end need the hyper-parameters, and the binding
// callback needs both records. The front end is built before the weights so that bad settings fail
// before the larger load.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, SortformerModel & m) {
    m.variant = ctx.variant.empty() ? kDefaultVariant : ctx.variant;
    m.backend_name.clear();
    sornak_status st = load_hparams(ctx.gguf(), &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    m.encoder = encoder_hparams(m.hparams);
    if ((st = build_frontend(m.hparams, &m.frontend)) != SORNAK_STATUS_OK) return st;

    // The callback binds with a null prefix because a stand-alone file's tensors carry none.
    st = load_weights(ctx, params, kName, m, [&m](ggml_context * w) {
        sornak_status bound = bind_encoder_weights(w, m.encoder, &m.encoder_weights, nullptr);
        if (bound == SORNAK_STATUS_OK) bound = bind_weights(w, m.hparams, &m.head, nullptr);
        return bound;
    });
    if (st != SORNAK_STATUS_OK) return st;
    // Folding reads the blocks bound by the callback above, so it cannot move before load_weights.
    // The resulting tensors are held by the model in `folded`.
    st = fastconformer::fold_conv_batch_norm(m.encoder_weights.blocks, m.encoder.d_model, m.backends.backends.back(),
                                             &m.folded);
    if (st != SORNAK_STATUS_OK) return st;
    m.roles = SORNAK_ROLE_DIARIZE;
    // Or-ed in so that feature bits already set are kept.
    m.features |= kFeatureDiarizer;
    return SORNAK_STATUS_OK;
}

}  // namespace

SortformerModel::SortformerModel() { descriptor = &arch_ops; }

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<SortformerModel>(ctx, params, out, load_model);
}

}  // namespace sornak::sortformer
