// The medasr load hook: capabilities, tokenizer, hyper-parameters, weights on the chosen back
// ends, the batch norms folded on the host, and the front end built from the file's own window
// and filterbank.
#include <ggml-backend.h>

#include <string>

#include "arch/medasr/model.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"

namespace sornak::medasr {
namespace {

constexpr const char * kName = "medasr";
constexpr const char * kDefaultVariant = "medasr";
constexpr uint16_t kFeatureRecogniser = 0x8;
constexpr int32_t kSampleRate = 16000;

// Reads through the backend call, since the weights may lie in device memory where the data
// pointer can't be dereferenced. The byte count is elements times sizeof(float), so the tensor
// must be F32.
std::vector<float> tensor_values(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, MedAsrModel & m) {
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(ctx.gguf(), &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    // Must follow load_hparams, because the limit is derived from the file's values;
    // set_capabilities can only fill in the fixed ones.
    m.caps.max_audio_ms = max_audio_ms(m.hparams);

    // Carries the raw batch-norm handles from bind_weights, called inside load_weights, to
    // fuse_batch_norm, and ends with this load.
    RawBnCatalog catalog;
    st = load_weights(ctx, params, kName, m, [&](ggml_context * weight_ctx) {
        return bind_weights(weight_ctx, m.hparams, &m.weights, &catalog);
    });
    // The folding reads tensor data, not just handles, so it has to wait until load_weights has
    // succeeded.
    if (st == SORNAK_STATUS_OK) st = fuse_batch_norm(m.hparams, &catalog, &m.weights);
    if (st != SORNAK_STATUS_OK) return st;

    // mel_config reads the window and filterbank back from their buffers, so it too needs loaded
    // weights. The config is checked before the front end is built from it; on a problem
    // m.frontend stays empty, and both run hooks refuse such a model.
    const MelConfig config = mel_config(m);
    if (const std::string problem = mel_config_problem(config); !problem.empty())
        return log_load_error(kName, "%s", problem.c_str());
    m.frontend.emplace(config);
    return SORNAK_STATUS_OK;
}

}  // namespace

MedAsrModel::MedAsrModel() { descriptor = &arch_ops; }

void set_capabilities(MedAsrModel & m) {
    m.caps.sample_rate = kSampleRate;
    m.caps.lang_detect = false;
    m.caps.translate = false;
    m.caps.streaming = false;
    m.caps.realtime = false;
    m.caps.timestamps = SORNAK_TIMESTAMPS_TOKEN;
    m.features = kFeatureRecogniser;
}

MelConfig mel_config(const MedAsrModel & m) {
    const MedAsrHparams & hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.n_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.global_log_mel_max = 1.5f;
    c.log_floor = hp.log_clamp_min;
    c.window_values = tensor_values(m.weights.window);
    // The file holds n_fft / 2 + 1 rows of n_mels weights; the front end takes one row per band.
    const std::vector<float> bank = tensor_values(m.weights.mel_filterbank);
    const size_t bands = static_cast<size_t>(hp.n_mels), bins = static_cast<size_t>(hp.n_fft / 2 + 1);
    c.mel_filterbank.resize(bands * bins);
    // Transposes from band-fastest to bin-fastest. With 2 bands and 3 bins, the weight of band 1
    // at bin 0 moves from index 0 * 2 + 1 = 1 to 1 * 3 + 0 = 3. The indexing stays in range
    // because bind_weights asks for exactly this shape.
    for (size_t k = 0; k < bins; ++k)
        for (size_t b = 0; b < bands; ++b) c.mel_filterbank[b * bins + k] = bank[k * bands + b];
    return c;
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<MedAsrModel>(ctx, params, out, load_model);
}

}  // namespace sornak::medasr
