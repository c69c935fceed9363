// The parakeet load hook: capabilities, tokenizer, hyper-parameters, front end, weights on the
// chosen back ends, folded batch norms, promoted pointwise weights, the host decoder head and an
// optional embedded diarizer.
#include <ggml-cpp.h>
#include <gguf.h>

#include <memory>
#include <string>

#include "arch/parakeet/hparams.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/weights.h"
#include "arch/sortformer/embedded_diarizer.h"
#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/arch_descriptors.h"
#include "model/load_context.h"
#include "model/load_model_timed.h"
#include "model/load_steps.h"
#include "model/weight_tiling.h"

namespace sornak::parakeet {
namespace {

constexpr const char * kName = "parakeet";
constexpr const char * kDefaultVariant = "tdt-0.6b-v2";
constexpr uint16_t kFeatureRecogniser = 0x8;
constexpr uint16_t kFeatureVad = 0x4;

// The front end's settings from the hyper-parameters; the file's window name and dither are
// validated but not used (the window is the symmetric Hann window, no dither is added).
MelConfig mel_config(const fastconformer::EncoderHparams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.normalize = hp.normalize;
    c.pad_mode = "constant";
    return c;
}

sornak_status build_frontend(const MelConfig & config, std::optional<MelFrontend> * out) {
    if (const std::string problem = mel_config_problem(config); !problem.empty()) {
        log_message(kLogError, "parakeet: %s", problem.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    out->emplace(config);
    return SORNAK_STATUS_OK;
}

// Streaming is offered by the chunked attention styles whatever the file says.
bool attention_streams(const fastconformer::EncoderHparams & hp) {
    switch (hp.att_context_style) {
        case fastconformer::kAttChunkedLimitedWithRc:
            return !hp.att_chunk_left_menu.empty() && !hp.att_chunk_chunk_menu.empty() &&
                   !hp.att_chunk_right_menu.empty();
        case fastconformer::kAttChunkedLimited:
            return hp.att_context_left >= 0 && hp.att_context_right >= 0;
        default:
            return false;
    }
}

// "stt.parakeet.diarizer.embedded" and ".tensor_prefix"; a value of another type is refused.
sornak_status read_diarizer_keys(const gguf_context * g, bool * embedded, std::string * prefix) {
    sornak_status st = gguf_optional_bool(g, "stt.parakeet.diarizer.embedded", kName, false, embedded);
    if (st == SORNAK_STATUS_OK && *embedded)
        st = gguf_optional_string(g, "stt.parakeet.diarizer.tensor_prefix", kName, "sortformer.", prefix);
    return st;
}

sornak_status load_model(const LoadContext & ctx, const sornak_model_load_params & params, ParakeetModel & m) {
    const gguf_context * meta = ctx.gguf();
    m.variant = ctx.variant.empty() ? kDefaultVariant : ctx.variant;
    m.backend_name.clear();
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.timestamps = SORNAK_TIMESTAMPS_TOKEN;
    m.features |= kFeatureRecogniser;
    m.set_languages({});

    sornak_status st = read_capability_keys(meta, kName, m);
    if (st == SORNAK_STATUS_OK) st = load_vocabulary(meta, kName, m.vocab);
    if (st == SORNAK_STATUS_OK) st = load_hparams(meta, &m.hparams);
    if (st != SORNAK_STATUS_OK) return st;
    const fastconformer::EncoderHparams & hp = m.hparams;
    // Callers feed audio at the rate the capabilities name; the front end is built for the file's.
    m.caps.sample_rate = hp.sample_rate;
    if (hp.has_vad) m.features |= kFeatureVad;
    if (attention_streams(hp)) m.caps.streaming = true;

    gguf_init_params open{true, &m.weight_ctx};
    const gguf_context_ptr file(gguf_init_from_file(ctx.path.c_str(), open));
    if (!file) {
        log_message(kLogError, "parakeet: cannot read the tensor descriptions of %s", ctx.path.c_str());
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // The shapes bound the mel band count (the pre-encode weight is as wide as it) before the
    // front end builds its tables from it.
    st = bind_weights(m.weight_ctx, &m.hparams, &m.weights);
    if (st != SORNAK_STATUS_OK) return st;
    st = build_frontend(mel_config(hp), &m.frontend);
    if (st != SORNAK_STATUS_OK) return st;

    st = select_backends(params.backend_request, params.device, kName, &m.backends);
    if (st != SORNAK_STATUS_OK) return st;
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.backends.primary);
    st = store_weights(&ctx, file.get(), m.weight_ctx, &m.backends, &params, kName, &m.storage);
    if (st != SORNAK_STATUS_OK) return st;

    bool embedded = false;
    std::string prefix;
    st = read_diarizer_keys(meta, &embedded, &prefix);
    if (st != SORNAK_STATUS_OK) return st;
    if (embedded) {
        m.diarizer = std::make_unique<sortformer::EmbeddedDiarizer>();
        st = sortformer::load_embedded(file.get(), m.weight_ctx, prefix.c_str(), m.diarizer.get());
        if (st != SORNAK_STATUS_OK) return st;
    }

    ggml_backend_t cpu = m.backends.backends.back();
    if (hp.conv_norm_type == fastconformer::kConvBatchNorm) {
        st = fastconformer::fold_conv_batch_norm(m.weights.blocks, hp.d_model, cpu, &m.folded);
        if (st != SORNAK_STATUS_OK) return st;
    }
    st = tile_matrices(&m.backends, fastconformer::encoder_products(m.weights), m.storage, kName, &m.tiled);
    if (st != SORNAK_STATUS_OK) return st;
    // Pointwise weights the tiling did not take are multiplied in F32.
    const std::vector<PromotionEntry> pointwise = fastconformer::pointwise_f16(m.weights.blocks);
    st = promote_pointwise_conv_f32(&m.backends, pointwise, kName, &m.promoted);
    // The F16 originals were read once for their F32 copies; they need not stay resident.
    if (st == SORNAK_STATUS_OK && m.promoted.ctx)
        for (const auto & [slot, source] : pointwise) m.storage.evict(source);
    if (st == SORNAK_STATUS_OK) st = load_decoder_weights(m, &m.decoder);
    if (st != SORNAK_STATUS_OK || !m.diarizer) return st;

    sortformer::EmbeddedDiarizer & d = *m.diarizer;
    st = fastconformer::fold_conv_batch_norm(d.encoder_weights.blocks, d.encoder.d_model, cpu, &m.diarizer_folded);
    if (st != SORNAK_STATUS_OK) return st;
    // The diarizer's front end keeps its own fixed band, which the sample rate must carry.
    st = fastconformer::check_band_fits(d.hparams.sample_rate, sortformer::kMelFmax);
    if (st == SORNAK_STATUS_OK) st = build_frontend(sortformer::mel_config(d.hparams), &m.diarizer_frontend);
    if (st != SORNAK_STATUS_OK) return st;
    m.features |= SORNAK_FEATURE_DIARIZATION;
    return SORNAK_STATUS_OK;
}

}  // namespace

ParakeetModel::ParakeetModel() { descriptor = &arch_ops; }

sornak_status load(const LoadContext * ctx, const sornak_model_load_params * params, sornak_model ** out) {
    return load_model_timed<ParakeetModel>(ctx, params, out, load_model);
}

}  // namespace sornak::parakeet
