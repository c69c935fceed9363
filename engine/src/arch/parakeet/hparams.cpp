#include "arch/parakeet/hparams.h"

namespace sornak::parakeet {

int64_t pre_encode_freq_extent(const EncoderHparams & hp) {
    // Causal subsampling pads one more column than the symmetric form.
    const bool causal = hp.att_context_style == kAttChunkedLimited;
    int64_t n = hp.num_mels;
    for (int i = 0; i < 3; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
    return n;
}

}  // namespace sornak::parakeet
