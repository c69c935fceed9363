// The moonshine load hook: capabilities, tokenizer, hyper-parameters and the weights on the
// chosen back ends.
#include <ggml-cpp.h>
#include <gguf.h>

#include <memory>

#include "arch/moonshine/model.h"
#include "model/arch_descriptors.h"
#include "model/gguf_meta.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"

namespace sornak::moonshine {
namespace {

constexpr const char * kName = "moonshine";
constexpr uint16_t kFeatureRecogniser = 0x8;
// The decoder emits about one token per 250 ms of speech at most.
constexpr uint64_t kMsPerPosition = 250;

sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, MoonshineModel & m) {
    const gguf_context * meta = ctx.gguf();
    m.variant = ctx.variant.empty() ? kName : ctx.variant;
    m.backend_name.clear();
    set_capabilities(m);
    m.set_languages({});

    sornak_status st = read_capability_flags(meta, &m.caps);
    if (st == SORNAK_STATUS_OK) st = read_language_lists(meta, &m);
    if (st == SORNAK_STATUS_OK) st = m.vocab.load(meta);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    m.caps.max_audio_ms = static_cast<uint64_t>(m.hparams.max_position) * kMsPerPosition;

    gguf_init_params open{true, &m.weight_ctx};
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), open));
    if (!file) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if ((st = bind_weights(m.weight_ctx, m.hparams, &m.weights)) != SORNAK_STATUS_OK) return st;
    st = select_backends(params.backend_request, params.device, kName, &m.backends);
    if (st != SORNAK_STATUS_OK) return st;
    m.backend_name = ggml_backend_name(m.backends.primary);
    m.primary_backend = m.backends.primary;
    return store_weights(&ctx, file.get(), m.weight_ctx, &m.backends, &params, kName, &m.storage);
}

}  // namespace

MoonshineModel::MoonshineModel() { descriptor = &arch_ops; }

MoonshineModel::~MoonshineModel() {
    if (weight_ctx) ggml_free(weight_ctx);
    storage.release();
    backends.clear();
}

void set_capabilities(MoonshineModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.features = kFeatureRecogniser;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<MoonshineModel>(ctx, params, out, load_model);
}

}  // namespace sornak::moonshine
