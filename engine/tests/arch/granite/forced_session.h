// Sessions on designed granite_speech models whose decoder answers each token of a cycle with the
// next one, with every capability the prompt tests need switched on.
#pragma once

#include <string>
#include <vector>

#include "arch/granite/model.h"
#include "sornak.h"
#include "support/granite_fixture.h"
#include "support/loaded_model.h"

namespace sornak::granite::test_forced {

inline int32_t id(const std::string & text) { return test::GraniteFixture::id(text); }
inline const int32_t kEot = test::GraniteFixture::id("<|end_of_text|>");
inline const int32_t kEor = test::GraniteFixture::id("<|end_of_role|>");

using Loaded = test::FixtureSession<GraniteModel, GraniteSession>;

inline Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0, test::GraniteFixture f = {}) {
    f.word_timestamps = f.speaker_diarization = f.vocabulary = f.transcript_prefix = true;
    f.successor_cycle(cycle);
    return test::open_fixture<GraniteModel, GraniteSession>(f, "granite.gguf", n_ctx);
}

inline sornak_run_params defaults() {
    sornak_run_params p;
    sornak_run_params_init(&p);
    return p;
}

}  // namespace sornak::granite::test_forced
