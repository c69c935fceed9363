// The granite_speech5_ctc descriptor, its load hook (capabilities, tokenizer, hyper-parameters,
// the front end from the file's own filter bank and window, the weights on the chosen back ends,
// the folded batch norms) and its session hook.
#include <gguf.h>

#include <memory>

#include "arch/granite5_ctc/model.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"
#include "model/mel_frontend_load.h"

namespace sornak::granite5_ctc {
namespace {

// The label passed to the load helpers. It differs from the descriptor's name,
// "granite_speech5_ctc", so the two are not interchangeable.
constexpr const char * kName = "granite5_ctc";
constexpr const char * kDefaultVariant = "granite-speech-5.0-470m-turboctc";
constexpr uint16_t kFeatureRecogniser = 0x8;

// Combines the file's hyper-parameters with fixed settings. Band edges run from 0 to half the
// sample rate, so 16000 Hz gives an upper edge of 8000 Hz.
MelConfig mel_config(const Granite5CtcHparams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.n_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = static_cast<float>(hp.sample_rate) / 2.0f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.log_floor = 0.0f;
    return c;
}

// The order is fixed by what each step needs. The hyper-parameters shape the front end and the
// expected tensor sizes, and the batch norms can be folded only once the weights are loaded. Any
// failure ends the load with that step's status.
sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, Granite5CtcModel & m) {
    sornak_status st = load_head(
        ctx, kDefaultVariant, [&] { set_capabilities(m); }, m, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(ctx.gguf(), &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    // The front end reads both tables straight from the file; neither may be left to defaults.
    for (const char * table : {"frontend.mel_filterbank", "frontend.window"})
        if (gguf_find_tensor(ctx.gguf(), table) < 0) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if ((st = build_mel_frontend(ctx, mel_config(m.hparams), kName, &m.frontend)) != SORNAK_STATUS_OK) return st;
    // The callback binds tensors against m.hparams, so those must be read and checked by now.
    st = load_weights(ctx, params, kName, m,
                      [&](ggml_context * weights) { return bind_weights(weights, m.hparams, &m.weights); });
    if (st == SORNAK_STATUS_OK) st = fuse_batch_norm(m);
    return st;
}

}  // namespace

// The address of this object also serves as a type tag: the model's constructor stores it and
// init_context compares against it.
const sornak_arch_ops arch_ops = {
    .name = "granite_speech5_ctc",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

Granite5CtcModel::Granite5CtcModel() { descriptor = &arch_ops; }

// Uses constants alone, since load_head, which is given this as a callback, returns before the
// hyper-parameters are read.
void set_capabilities(Granite5CtcModel & m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = SORNAK_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.caps.lang_detect = false;
    m.caps.streaming = false;
    m.caps.realtime = false;
    m.caps.max_audio_ms = 0;
    m.features = kFeatureRecogniser;
}

// A model without blocks has nothing to fold and succeeds even with no back end; with blocks, a
// back end is required. The width is the one bind_block demands of the batch norm vectors, for
// example 512 × 2 = 1024 channels.
sornak_status fuse_batch_norm(Granite5CtcModel & m) {
    if (m.weights.blocks.empty()) return SORNAK_STATUS_OK;
    if (m.backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    const int64_t cw = int64_t{m.hparams.hidden} * m.hparams.conv_expansion;
    return granite_family::fold_block_batch_norms(m.weights.blocks, cw, m.backends.backends.back(), kName,
                                                  &m.batch_norms);
}

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<Granite5CtcModel>(ctx, params, out, load_model);
}

// A model of another architecture is refused by its descriptor, and *out is written only on
// success.
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Held by a unique_ptr until the parameters are taken, then released to the caller, who owns
    // it from there. The session keeps a plain pointer to the model, so the model must outlive it.
    auto session = std::make_unique<Granite5CtcSession>();
    session->model = model;
    session->take_params(params);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite5_ctc
