// The moonshine-streaming load hook: capabilities, tokenizer, hyper-parameters and the weights on
// the chosen back ends.
#include <algorithm>
#include <memory>

#include "arch/moonshine_streaming/model.h"
#include "core/gguf_meta.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"

namespace sornak::moonshine_streaming {
namespace {

constexpr const char * kName = "moonshine_streaming";
constexpr uint16_t kFeatureRecogniser = 0x8;

// max_position encoder frames of 4 × frame_len samples at 16 kHz, at most 250 ms each.
uint64_t max_audio_ms(const HParams & hp) {
    // Four input frames of frame_len samples at 16 samples per millisecond last frame_len / 4 ms.
    // With frame_len 80 and 4096 positions that gives 4096 × 80 / 4 = 81920 ms. Multiplying before
    // dividing keeps the fraction, and the 250 ms bound takes over once frame_len exceeds 1000.
    const auto positions = static_cast<uint64_t>(hp.max_position);
    return std::min(positions * static_cast<uint64_t>(hp.frame_len) / 4, positions * 250);
}

sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params,
                         MoonshineStreamingModel & m) {
    const gguf_context * meta = ctx.gguf();
    m.variant = ctx.variant.empty() ? "moonshine-streaming" : ctx.variant;
    m.backend_name.clear();
    // The fixed values go in before the file's capability keys are read, so that the later read
    // has the last word.
    set_capabilities(m);

    sornak_status st = read_capability_keys(meta, kName, m);
    if (st == SORNAK_STATUS_OK) st = load_vocabulary(meta, kName, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    // Needs validated hyper-parameters: the unsigned casts in max_audio_ms rely on both factors
    // being positive.
    m.caps.max_audio_ms = max_audio_ms(m.hparams);

    // Binding takes m.hparams, so it may run only after load_hparams has succeeded; the early
    // return above ensures that.
    return load_weights(ctx, params, kName, m,
                        [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
}

}  // namespace

// Ties each new model to this architecture's table of hooks.
MoonshineStreamingModel::MoonshineStreamingModel() { descriptor = &arch_ops; }

void set_capabilities(MoonshineStreamingModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.caps.streaming = true;
    m.caps.lang_detect = false;
    m.features = kFeatureRecogniser;
    m.set_languages({});
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<MoonshineStreamingModel>(ctx, params, out, load_model);
}

}  // namespace sornak::moonshine_streaming
