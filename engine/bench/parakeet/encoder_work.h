// How much arithmetic a parakeet encoder pass is: the geometry read from a model file and the
// multiply-add count (two operations each) of one utterance.
#pragma once

#include <cstdint>
#include <string>

namespace sornak::bench {

struct EncoderGeometry {
    int n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
    int subsampling_factor = 0, subsampling_channels = 0;
    int num_mels = 0, hop_length = 0, sample_rate = 0;
    bool causal_subsampling = false;  // the "chunked_limited" attention style
    // Attention context after the engine's full-attention fallback (a "regular" file with both
    // sides negative and no length masking attends 256 frames each way); negative: unlimited.
    int att_left = -1, att_right = -1;

    // Mel frames of n samples (centred frames, one per hop plus one).
    int64_t mel_frames(int64_t n_samples) const;
    // Frames after the three stride-2 stages.
    int64_t encoder_frames(int64_t n_samples) const;
    // One stride-2 stage.
    int64_t halve(int64_t n) const;
    // Keys one query attends to, and the rows of the position table the engine projects, for t
    // encoder frames.
    int64_t keys(int64_t t) const;
    int64_t position_rows(int64_t t) const;
};

// The encoder and front-end keys of a parakeet file; false with a reason when one is missing.
bool read_geometry(const std::string & path, EncoderGeometry * out, std::string * error);

// Operations of one pass (2 per multiply-add); attention counts only the keys a query may see.
struct EncoderWork {
    double matrices = 0;     // products with the weight matrices (linear layers, pointwise convolutions)
    double attention = 0;    // scores, position scores and the weighted values
    double convolution = 0;  // the pre-encode convolutions and the depthwise convolutions
    double total() const { return matrices + attention + convolution; }
};

EncoderWork encoder_work(const EncoderGeometry & g, int64_t n_samples);

}  // namespace sornak::bench
