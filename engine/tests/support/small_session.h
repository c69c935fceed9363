// What the run tests of the tiny models share: a session with few threads and a test signal.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sornak.h"
#include "support/handles.h"

namespace sornak::test {

// A session on `model` with two threads (tiny graphs on many threads crawl on a loaded machine)
// and the given n_ctx; null, with a non-fatal failure, when it cannot be made. Null for no model.
std::unique_ptr<sornak_session, SessionFree> small_session(sornak_model * model, int32_t n_ctx = 0);

// n samples of a sine of amplitude 0.3 turning `freq` radians a sample.
std::vector<float> tone(int n_samples, float freq = 0.05f);

}  // namespace sornak::test
