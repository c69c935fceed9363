// The hyper-parameter checks the moonshine family shares.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"

namespace sornak::moonshine {

// Checks both moonshine architectures make in the same words, logged as "<owner>: …" and
// answered with GGUF_LOAD_ERROR: the rotary share in (0, 1] and the raw 16 kHz front end; the
// special ids set (not negative) and inside the vocabulary.
sornak_status check_rotary_and_frontend(const char * owner, float partial_rotary_factor,
                                        const std::string & frontend_type, int32_t sample_rate);
struct SpecialIds {
    int32_t bos, eos, pad, decoder_start;
};
sornak_status check_special_ids(const char * owner, const SpecialIds & ids, int32_t vocab_size);

}  // namespace sornak::moonshine
