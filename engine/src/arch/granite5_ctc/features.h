// The encoder input: log-mel frames (per-utterance normalised), their three-point deltas, and
// pairs of frames stacked into one row.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite5_ctc/model.h"
#include "audio/mel.h"
#include "sornak.h"

namespace sornak::granite5_ctc {

// Rows of input_dim floats (time-major) into *rows and their count into *frames: 0; 1 for no
// samples or too few for one hop (or a front-end refusal); 4 (logged) when the front end or the
// stacking gives another shape than the hyper-parameters say.
sornak_status compute_features(const MelFrontend & frontend, const Granite5CtcHparams & hp, const float * samples,
                               int count, int threads, std::vector<float> * rows, int32_t * frames);

// delta[t] = (x[min(t + 1, T − 1)] − x[max(t − 1, 0)]) / 2 of every band of band-major features
// (bands rows of `frames` values).
std::vector<float> three_point_deltas(const std::vector<float> & mel, int bands, int frames);

}  // namespace sornak::granite5_ctc
