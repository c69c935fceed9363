// The host-side inputs of a run's graph: the stage-0 im2col matrix and the reflect-padding gathers
// of the Res2Net blocks. Both mirror at each end without repeating the edge frame, and need every
// stage's half receptive field to be shorter than the utterance.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/ecapa_tdnn/hparams.h"

namespace sornak::ecapa_tdnn {

// Frame-major features (T rows of N values) to T rows of R values: for tap q, the N values of
// frame t - p0 + q x D0, reflected, at columns q x N onwards; the columns beyond K0 x N are zero.
void build_im2col_input(const std::vector<float> & frames, int n_frames, const Hparams & hp, std::vector<float> * out);

// The T + 2p frames a padded sequence reads: p, p - 1, ..., 1, then 0 ... T - 1, then T - 2 down
// to T - 1 - p.
void reflect_indices(int n_frames, int64_t half_field, std::vector<int32_t> * out);

}  // namespace sornak::ecapa_tdnn
