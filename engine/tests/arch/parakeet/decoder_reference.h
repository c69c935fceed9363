// Inputs of the float64 decoder reference (parakeet_decoder_ref.py): a transducer head's weights
// under the names its Transducer reads, in numpy order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "arch/parakeet/decoder_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::test {

inline const std::string kDecoderRef = SORNAK_TEST_PYTHON_DIR "/parakeet_decoder_ref.py";

// The head's weights and the encoder output `enc` (T x E) as "enc".
inline std::map<std::string, Array> transducer_ref_inputs(const TransducerArrays & a, const std::vector<float> & enc,
                                                          int T) {
    const HeadDims & d = a.dims;
    std::map<std::string, Array> m;
    m["embed"] = {{d.V, d.H}, a.embed};
    for (int l = 0; l < d.L; ++l) {
        m["wx" + std::to_string(l)] = {{4 * d.H, d.H}, a.layers[l].wx};
        m["wh" + std::to_string(l)] = {{4 * d.H, d.H}, a.layers[l].wh};
        m["b" + std::to_string(l)] = {{4 * d.H}, a.layers[l].bias};
    }
    m["enc_w"] = {{d.J, d.E}, a.enc_w};
    m["enc_b"] = {{d.J}, a.enc_b};
    m["pred_w"] = {{d.J, d.H}, a.pred_w};
    m["pred_b"] = {{d.J}, a.pred_b};
    m["out_w"] = {{d.N(), d.J}, a.out_w};
    m["out_b"] = {{d.N()}, a.out_b};
    m["enc"] = {{T, d.E}, enc};
    return m;
}

}  // namespace sornak::test
