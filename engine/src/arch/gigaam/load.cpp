// The gigaam load hook: capabilities, tokenizer, hyper-parameters, weights on the chosen back
// ends, the host copy of the decoder head and the front-end tables.
#include "arch/gigaam/model.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"

namespace sornak::gigaam {
namespace {

constexpr const char * kName = "gigaam";
constexpr const char * kDefaultVariant = "gigaam-v3-e2e-rnnt";
// Architecture bits of the feature mask; the core reads neither.
constexpr uint16_t kFeatureBits = 0x4 | 0x8;

sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, GigaamModel & m) {
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st != SORNAK_STATUS_OK) {
        log_message(kLogError, "gigaam: cannot read the capabilities, languages or vocabulary (%s)",
                    sornak_status_string(st));
        return st;
    }
    if ((st = load_hparams(ctx.gguf(), &m.hparams)) != SORNAK_STATUS_OK) return st;
    m.caps.max_audio_ms = 0;
    st = load_weights(ctx, params, kName, m, [&m](ggml_context * w) { return bind_weights(w, m.hparams, &m.weights); });
    if (st != SORNAK_STATUS_OK) return st;
    prepare_host_decoder(m.weights, m.hparams, &m.decoder);
    build_mel_bank(&m.mel_bank, m.hparams, m.weights);
    return SORNAK_STATUS_OK;
}

}  // namespace

GigaamModel::GigaamModel() { descriptor = &arch_ops; }

void set_capabilities(GigaamModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_TOKEN;
    m.caps.translate = false;
    m.features |= kFeatureBits;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<GigaamModel>(ctx, params, out, load_model);
}

}  // namespace sornak::gigaam
