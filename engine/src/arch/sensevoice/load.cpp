// The sensevoice load hook: capabilities, tokenizer, hyper-parameters, weights on the chosen back
// ends, then the front end with the file's CMVN statistics.
#include <ggml-backend.h>

#include <vector>

#include "arch/sensevoice/model.h"
#include "model/arch_descriptors.h"
#include "model/fbank_frontend_load.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"

namespace sornak::sensevoice {
namespace {

constexpr const char * kName = "sensevoice";
constexpr const char * kDefaultVariant = "sensevoice-small";
constexpr uint16_t kFeatureRecogniser = 0x8;

// Copies through the back end, since the data may not be in host memory. The tensor must be F32:
// the byte count is the element count times four.
std::vector<float> tensor_values(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Reads the CMVN tensors' data, so it can run only after load_weights has succeeded.
FbankConfig frontend_config(const SenseVoiceModel & m) {
    const SenseVoiceHparams & hp = m.hparams;
    FbankConfig c = fbank_config(hp, hp.enc_d_input);
    c.apply_cmvn = true;
    c.cmvn_shift = tensor_values(m.weights.cmvn_shift);
    c.cmvn_scale = tensor_values(m.weights.cmvn_scale);
    return c;
}

// Each stage feeds the next: the tokenizer gives the vocabulary size, the hyper-parameters shape
// the weights, and the loaded weights hold the front end's statistics. The first failure is
// returned at once.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, SenseVoiceModel & m) {
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(ctx.gguf(), &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    // Set before the weight builder receives the hyper-parameters. run later passes it to
    // decode_ctc as the number of classes per row.
    m.hparams.vocab_size = static_cast<int32_t>(m.vocab.tokens.size());
    st = load_weights(ctx, params, kName, m, [&](ggml_context * weight_ctx) {
        return build_sensevoice_weights(weight_ctx, m.hparams, &m.weights);
    });
    if (st != SORNAK_STATUS_OK) return st;
    return build_fbank_frontend(frontend_config(m), kName, &m.frontend);
}

}  // namespace

// The descriptor's address identifies the architecture: init_context refuses a model whose
// descriptor is not &arch_ops.
SenseVoiceModel::SenseVoiceModel() { descriptor = &arch_ops; }

// Handed to load_head as a callback, so these values depend on nothing read from the file. The
// maximum length is advice: run warns beyond it but goes on.
void set_capabilities(SenseVoiceModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.caps.lang_detect = false;
    m.caps.streaming = false;
    m.caps.realtime = false;
    m.caps.max_audio_ms = kTrainedWindowMs;
    m.features = kFeatureRecogniser | SORNAK_FEATURE_ITN;
}

// The shared template takes care of the outer load; load_model supplies the steps specific to this
// architecture.
sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<SenseVoiceModel>(ctx, params, out, load_model);
}

}  // namespace sornak::sensevoice
