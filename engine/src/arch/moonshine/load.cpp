// The moonshine load hook: capabilities, tokenizer, hyper-parameters and the weights on the
// chosen back ends.
#include <memory>

#include "arch/moonshine/model.h"
#include "core/gguf_meta.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"

namespace sornak::moonshine {
namespace {

constexpr const char * kName = "moonshine";
constexpr uint16_t kFeatureRecogniser = 0x8;
// The decoder emits about one token per 250 ms of speech at most.
constexpr uint64_t kMsPerPosition = 250;

// Hyper-parameters have to be loaded before the weights, because the binding callback reads
// m.hparams. The fixed capabilities are set first, so that the reading of the file's capability
// keys comes after them.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, MoonshineModel & m) {
    const gguf_context * meta = ctx.gguf();
    m.variant = ctx.variant.empty() ? kName : ctx.variant;
    m.backend_name.clear();
    set_capabilities(m);
    m.set_languages({});

    sornak_status st = read_capability_keys(meta, kName, m);
    if (st == SORNAK_STATUS_OK) st = load_vocabulary(meta, kName, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    // Widened to 64 bits before the multiplication. 194 positions give 48500 ms; the largest
    // accepted max_position, 4096, gives 1024000 ms.
    m.caps.max_audio_ms = static_cast<uint64_t>(m.hparams.max_position) * kMsPerPosition;

    // The callback captures m by reference and fills m.weights with handles into the weight
    // context, so those handles are usable no longer than that context lives.
    return load_weights(ctx, params, kName, m,
                        [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
}

}  // namespace

MoonshineModel::MoonshineModel() { descriptor = &arch_ops; }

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
