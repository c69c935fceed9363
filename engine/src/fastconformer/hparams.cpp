#include "fastconformer/hparams.h"

#include "core/log.h"

namespace sornak::fastconformer {

sornak_status check_band_fits(int32_t sample_rate, float f_max) {
    if (static_cast<double>(f_max) > sample_rate / 2.0) {
        log_message(kLogError, "parakeet: frontend f_max (%f) is above the Nyquist frequency of sample_rate %d", f_max,
                    sample_rate);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

int64_t subsampled_count(const EncoderHparams & hp, int64_t n, int stages) {
    // Causal subsampling pads one more column than the symmetric form.
    const bool causal = hp.att_context_style == kAttChunkedLimited;
    for (int i = 0; i < stages; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
    return n;
}

int64_t pre_encode_freq_extent(const EncoderHparams & hp) { return subsampled_count(hp, hp.num_mels); }

}  // namespace sornak::fastconformer
