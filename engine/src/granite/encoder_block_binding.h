// Binding one granite conformer block from a file's tensor table. The families' files name the
// block's tensors alike but for the separator inside a module's name ("ff1.up" or "ff1_up").
#pragma once

#include <cstdint>
#include <string>

#include "granite/conformer_encoder.h"
#include "model/tensor_binder.h"

namespace sornak::granite_family {

struct EncoderBlockShape {
    int64_t hidden = 0;      // H
    int64_t attn_width = 0;  // heads × head_dim
    int64_t ff = 0;          // feed-forward width
    int64_t conv_width = 0;  // convolution channels
    int64_t head_dim = 0;
    int64_t max_pos_emb = 0;  // the relative table has 2 × this + 1 rows
    int64_t kernel = 0;
};

// The block's 32 tensors under "<prefix><name>", in table order.
void bind_encoder_block(TensorBinder & b, const std::string & prefix, char sep, const EncoderBlockShape & s,
                        EncoderBlockWeights & e);

}  // namespace sornak::granite_family
