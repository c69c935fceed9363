/*
 * Looks up the detector's stored tensors in a ggml context and checks each against a shape
 * computed from the hyper-parameters. Both loaders call it before storage is attached, so it deals
 * with descriptors and not with values. It stops at the first tensor that does not fit, leaving
 * the later pointers unset.
 */
#include "arch/silero_vad/weights.h"

#include "model/weights.h"

namespace sornak::silero_vad {
namespace {

// The list of accepted types handed to check_tensor, with a length of one.
constexpr int32_t kF32[] = {GGML_TYPE_F32};

ggml_tensor * bind(ggml_context * ctx, const char * name, std::initializer_list<int64_t> ne) {
    return check_tensor(ctx, name, kF32, 1, ne.begin(), ne.size(), "silero_vad");
}

}  // namespace

sornak_status bind_weights(ggml_context * ctx, const Hparams & hp, Weights * w) {
    // Widened to 64 bits before the multiplication. With 128 hidden units there are 512 gate rows.
    const int64_t gates = 4 * int64_t{hp.lstm_hidden}, h = hp.lstm_hidden;
    const int32_t * c = hp.encoder_channels;
    if (!(w->stft_basis = bind(ctx, "frontend.stft_basis", {hp.n_fft, 2 * int64_t{hp.freq_bins}})))
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Adjacent channel counts chain the layers: 129 then 128 gives [3, 129, 128], and the next
    // kernel starts from 128.
    for (int k = 0; k < kEncoderLayers; ++k)
        if (!(w->conv_weight[k] = bind(ctx, kConvWeightNames[k], {3, c[k], c[k + 1]})))
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
    for (int k = 0; k < kEncoderLayers; ++k)
        if (!(w->conv_bias[k] = bind(ctx, kConvBiasNames[k], {c[k + 1]}))) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const bool ok = (w->lstm_weight_ih = bind(ctx, "lstm.weight_ih", {c[kEncoderLayers], gates})) &&
                    (w->lstm_weight_hh = bind(ctx, "lstm.weight_hh", {h, gates})) &&
                    (w->lstm_bias_ih = bind(ctx, "lstm.bias_ih", {gates})) &&
                    (w->lstm_bias_hh = bind(ctx, "lstm.bias_hh", {gates})) &&
                    (w->head_weight = bind(ctx, "head.weight", {h})) && (w->head_bias = bind(ctx, "head.bias", {1}));
    return ok ? SORNAK_STATUS_OK : SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace sornak::silero_vad
