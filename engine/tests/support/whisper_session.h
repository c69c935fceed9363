// Whisper sessions for run tests: a model file written from a fixture, loaded on the CPU, and the
// run parameters of a test (English, no timestamps, a fixed seed, unless the test adjusts them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "arch/whisper/model.h"
#include "arch/whisper/session.h"
#include "sornak.h"
#include "support/cpu_session.h"
#include "support/whisper_fixture.h"

namespace sornak::test {

struct WhisperSession : CpuSession {
    whisper::WhisperSession & s() const { return *dynamic_cast<whisper::WhisperSession *>(session.get()); }
    whisper::WhisperModel & m() const { return *dynamic_cast<whisper::WhisperModel *>(model.get()); }
};

// The fixture's model, written as it is.
WhisperSession open_whisper(const WhisperFixture & fixture);

// A model whose decoder answers next[t] after token t (WhisperFixture::force_successors): one-hot
// tokens need it as wide as its vocabulary, and its decoder context leaves room for the whole token
// budget of an attempt. `design` may then change the fixture further.
WhisperSession open_forced_whisper(const std::map<int32_t, int32_t> & next,
                                   const std::function<void(WhisperFixture &)> & design = {});

using WhisperAdjust = std::function<void(sornak_run_params &, sornak_whisper_run_ext &)>;

// English transcription without timestamps, seed 7, unless `adjust` changes it.
struct WhisperRunSetup {
    sornak_whisper_run_ext ext;
    sornak_run_params params;

    explicit WhisperRunSetup(const WhisperAdjust & adjust);
    WhisperRunSetup(const WhisperRunSetup &) = delete;
    WhisperRunSetup & operator=(const WhisperRunSetup &) = delete;
};

}  // namespace sornak::test
