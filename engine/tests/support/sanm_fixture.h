// What the synthetic files of the SAN-M architectures share: the encoder's tensors in the order
// the binder checks them, its `<arch>.encoder.` keys and the filter-bank `stt.frontend.` keys.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

struct SanmEncoderShape {
    int n_blocks = 3;  // the first layer and two more
    int tp_blocks = 2;
    int d_model = 16;
    int n_heads = 2;
    int d_ff = 24;
    int kernel = 5;
};

struct FbankKeys {
    int num_mels = 8;
    int sample_rate = 16000;
    int win_length = 400;
    int hop_length = 160;
    int lfr_m = 3;
    int lfr_n = 2;
    const char * normalize = "none";
};

// "enc.encoders0.0" (input width d_input), "enc.encoders.<i>", "enc.after_norm",
// "enc.tp_encoders.<i>", "enc.tp_norm".
void append_sanm_encoder_tensors(std::vector<FixtureTensor> * list, const SanmEncoderShape & shape, int64_t d_input,
                                 ggml_type matrix, ggml_type conv);

// `prefix` + n_blocks … normalize_before.
void write_sanm_encoder_keys(GgufWriter & w, const std::string & prefix, const SanmEncoderShape & shape, int d_input);

// type "kaldi_fbank_lfr" … lfr_n, with a Hamming window and the HTK bank.
void write_fbank_frontend_keys(GgufWriter & w, const FbankKeys & keys);

}  // namespace sornak::test
