/*
 * Rejects encoder settings the graph could not be built from, and works out how far the pre-encode
 * stages shrink a length. The encoder checks run as a chain, counts first, then the heads against
 * the width, then the convolution padding, and the first failure is returned. The functions keep
 * no state and leave the record unchanged.
 */
#include "fastconformer/hparams.h"

#include "core/log.h"
#include "model/value_checks.h"

namespace sornak::fastconformer {

sornak_status check_band_fits(int32_t sample_rate, float f_max) {
    // Dividing by 2.0 keeps the half of an odd rate: 11025 gives 5512.5. An f_max exactly on the
    // limit passes, such as 8000 at 16000.
    if (static_cast<double>(f_max) > sample_rate / 2.0) {
        log_message(kLogError, "parakeet: frontend f_max (%f) is above the Nyquist frequency of sample_rate %d", f_max,
                    sample_rate);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

sornak_status check_encoder_counts(const EncoderHparams & hp, const char * name, const std::string & prefix) {
    const std::pair<const char *, int32_t> counts[] = {
        {"n_layers", hp.n_layers},
        {"d_model", hp.d_model},
        {"d_ff", hp.d_ff},
        {"conv_kernel", hp.conv_kernel},
        {"subsampling_factor", hp.subsampling_factor},
        {"subsampling_channels", hp.subsampling_channels},
    };
    for (const auto & [key, value] : counts)
        if (const sornak_status st = check_count(name, (prefix + key).c_str(), value); st != SORNAK_STATUS_OK)
            return st;
    const sornak_status st =
        check_divides(name, (prefix + "n_heads").c_str(), hp.n_heads, (prefix + "d_model").c_str(), hp.d_model);
    return st != SORNAK_STATUS_OK ? st : check_conv_padding(hp, name, prefix);
}

sornak_status check_conv_padding(const EncoderHparams & hp, const char * name, const std::string & prefix) {
    const int64_t left = hp.conv_context_left, right = hp.conv_context_right, kernel = hp.conv_kernel;
    if (left < 0 || right < 0) {
        // Kernel 9 pads 4 and 4 and keeps the length; kernel 8 would pad 3 and 3, one short of the
        // 7 needed.
        if (kernel % 2 == 1) return SORNAK_STATUS_OK;
        return log_load_error(name, "%sconv_kernel (%lld) must be odd for the symmetric convolution padding",
                              prefix.c_str(), static_cast<long long>(kernel));
    }
    if (left + right == kernel - 1) return SORNAK_STATUS_OK;
    return log_load_error(name,
                          "%sconv_context_left (%lld) + conv_context_right (%lld) must equal conv_kernel - 1 (%lld)",
                          prefix.c_str(), static_cast<long long>(left), static_cast<long long>(right),
                          static_cast<long long>(kernel - 1));
}

int64_t subsampled_count(const EncoderHparams & hp, int64_t n, int stages) {
    // Causal subsampling pads one more column than the symmetric form.
    const bool causal = hp.att_context_style == kAttChunkedLimited;
    // 80 mel bins become 40, 20, 10 in the symmetric form and 41, 21, 11 in the causal one.
    // kAttChunkedLimitedWithRc counts as symmetric here.
    for (int i = 0; i < stages; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
    return n;
}

int64_t pre_encode_freq_extent(const EncoderHparams & hp) { return subsampled_count(hp, hp.num_mels); }

}  // namespace sornak::fastconformer
