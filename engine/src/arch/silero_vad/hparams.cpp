/*
 * Obtains the detector's geometry from GGUF keys or from fixed values and passes both through the
 * same check, which also fills in the derived sizes. The check works in order, since later rules
 * rely on sizes computed by earlier ones. The limits it sets are what the framing, the dense
 * weights and the decoder's tiles count on when they index without further tests.
 */
#include "arch/silero_vad/hparams.h"

#include <gguf.h>

#include <cstring>

#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak::silero_vad {
namespace {

constexpr const char * kName = "silero_vad";
constexpr int32_t kMaxFft = 4096;
constexpr int32_t kMaxFrame = 16000;
constexpr int32_t kMaxWidth = 4096;

}  // namespace

Hparams legacy_hparams() {
    Hparams hp;
    const int32_t channels[] = {129, 128, 64, 64, 128};
    const int32_t strides[] = {1, 2, 2, 1};
    std::memcpy(hp.encoder_channels, channels, sizeof channels);
    std::memcpy(hp.encoder_strides, strides, sizeof strides);
    // The returned reason can be ignored because these constants meet every rule: 129 = 256 / 2 +
    // 1, and the steps go 4 → 4 → 2 → 1 → 1.
    check_and_derive(&hp);
    return hp;
}

sornak_status read_i32_array(const gguf_context * gguf, const char * key, int32_t * out, size_t n) {
    const int64_t id = gguf ? gguf_find_key(gguf, key) : -1;
    // The tests run left to right and stop at the first that fails: the array queries are valid
    // only on a key that exists and holds an array. A null context counts as a missing key.
    if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, id) != GGUF_TYPE_INT32 ||
        gguf_get_arr_n(gguf, id) != n) {
        log_message(kLogError, "%s: KV \"%s\" missing or not an int32 array of %zu", kName, key, n);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    std::memcpy(out, gguf_get_arr_data(gguf, id), n * sizeof(int32_t));
    return SORNAK_STATUS_OK;
}

const char * check_and_derive(Hparams * hp) {
    if (hp->sample_rate != 16000) return "stt.frontend.sample_rate must be 16000";
    if (hp->n_fft < 1 || hp->n_fft > kMaxFft || hp->n_fft % 2 != 0 || hp->hop_length < 1 || hp->hop_length > hp->n_fft)
        return "n_fft must be even and positive, 0 < hop_length <= n_fft";
    // A context no longer than a frame means that the next tail can be taken from the current
    // frame alone.
    if (hp->frame_samples < 1 || hp->frame_samples > kMaxFrame || hp->context_samples < 0 ||
        hp->context_samples > hp->frame_samples)
        return "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
    hp->freq_bins = hp->n_fft / 2 + 1;
    // Adding 8 to n_fft / 2 and clearing the low three bits rounds n_fft / 2 + 1 up to a multiple
    // of 8: 256 gives 136. The largest n_fft, 4096, gives 2056, well inside the mask.
    hp->padded_bins = (hp->n_fft / 2 + 8) & 0x1FF8;
    hp->window_samples = hp->context_samples + hp->frame_samples;
    // The mirror reads back to index window − 1 − reflect_pad, so the pad must be shorter than the
    // window for that index not to be negative.
    if (hp->reflect_pad < 0 || hp->reflect_pad >= hp->window_samples)
        return "reflect_pad must be in [0, context + frame)";
    hp->padded_samples = hp->window_samples + hp->reflect_pad;
    // Guarantees at least one STFT window; the defaults give (640 − 256) / 128 + 1 = 4.
    if (hp->padded_samples < hp->n_fft) return "padded frame shorter than n_fft";
    // Four gates a unit then make a multiple of 32, which the decoder's fixed tiles need.
    if (hp->lstm_hidden < 1 || hp->lstm_hidden > kMaxWidth || hp->lstm_hidden % 8 != 0)
        return "lstm_hidden must be a positive multiple of 8";
    if (hp->encoder_channels[0] != hp->freq_bins) return "encoder_channels[0] must equal n_fft / 2 + 1";
    hp->stft_frames = (hp->padded_samples - hp->n_fft) / hp->hop_length + 1;
    for (int k = 0; k < kEncoderLayers; ++k) {
        if (hp->encoder_channels[k + 1] < 1 || hp->encoder_channels[k + 1] > kMaxWidth || hp->encoder_strides[k] < 1)
            return "encoder channels and strides must be positive";
        // The output length of a kernel-3, padding-1 convolution: 4 steps at stride 2 give 3 / 2 +
        // 1 = 2. It reads the previous layer's entry, so the layers must be taken in order.
        hp->time_steps[k] = (input_steps(*hp, k) - 1) / hp->encoder_strides[k] + 1;
    }
    // The graph feeds the last layer's whole column to the LSTM as one input, which leaves no room
    // for a second step.
    if (hp->time_steps[kEncoderLayers - 1] != 1) return "the encoder must end on a single time step";
    return nullptr;
}

sornak_status load_hparams(const gguf_context * gguf, Hparams * out) {
    // Everything is read into a local copy, so `out` keeps its old contents when a key or a rule
    // fails.
    Hparams hp;
    sornak_status st = gguf_require_u32s(gguf, "", kName,
                                         {{"stt.frontend.sample_rate", &hp.sample_rate},
                                          {"stt.frontend.n_fft", &hp.n_fft},
                                          {"stt.frontend.hop_length", &hp.hop_length},
                                          {"stt.vad.frame_samples", &hp.frame_samples},
                                          {"stt.silero_vad.context_samples", &hp.context_samples},
                                          {"stt.silero_vad.reflect_pad", &hp.reflect_pad}});
    if (st == SORNAK_STATUS_OK)
        st = read_i32_array(gguf, "stt.silero_vad.encoder_channels", hp.encoder_channels, kEncoderLayers + 1);
    if (st == SORNAK_STATUS_OK)
        st = read_i32_array(gguf, "stt.silero_vad.encoder_strides", hp.encoder_strides, kEncoderLayers);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(gguf, "stt.silero_vad.lstm_hidden", kName, &hp.lstm_hidden);
    if (st != SORNAK_STATUS_OK) return st;
    if (const char * reason = check_and_derive(&hp)) {
        log_message(kLogError, "%s: invalid hparams: %s", kName, reason);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    *out = hp;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::silero_vad
