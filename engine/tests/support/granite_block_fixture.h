// The tensors of one granite conformer block in a synthetic file, as the granite and granite NAR
// families name them: alike but for the separator inside a module's name ("ff1.up" or "ff1_up").
#pragma once

#include <ggml.h>

#include <string>
#include <vector>

#include "granite/encoder_block_binding.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

// Appends the block's 32 tensors under "<prefix><name>", in table order: matrices of `matrix`,
// pointwise and depthwise kernels of `conv`.
void add_granite_block_tensors(std::vector<FixtureTensor> & list, const std::string & prefix, char sep,
                               const granite_family::EncoderBlockShape & s, ggml_type matrix, ggml_type conv);

}  // namespace sornak::test
