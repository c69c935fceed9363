// A gigaam fixture file loaded on the CPU through the public API with one session of few threads,
// and the helpers its tests share: deterministic audio and the numpy reference module.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/gigaam/model.h"
#include "sornak.h"
#include "support/gguf_writer.h"
#include "support/gigaam_fixture.h"
#include "support/cpu_session.h"
#include "support/numpy_ref.h"

namespace sornak::test {

inline const std::string kGigaamRef = SORNAK_TEST_PYTHON_DIR "/gigaam_ref.py";

// Samples for a given number of feature frames of the fixture's default front end.
inline int samples_for_frames(int frames, const GigaamFixture & f = {}) {
    return (frames - 1) * f.hop_length + f.win_length;
}

inline std::vector<float> noise(int n_samples, uint64_t seed = 7, float amplitude = 0.1f) {
    return random_values(static_cast<size_t>(n_samples), seed, amplitude);
}

// The fixture's file loaded on the CPU with a session of two threads; a failure fails the test.
struct LoadedGigaam : CpuSession {
    explicit LoadedGigaam(const GigaamFixture & f)
        : CpuSession(open_cpu_session([&](const std::string & path) { f.write(path); })) {}

    bool ok() const { return model && session; }
    sornak_status run(const std::vector<float> & pcm) const {
        return sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    }
    gigaam::GigaamSession & s() const { return dynamic_cast<gigaam::GigaamSession &>(*session); }
    const gigaam::GigaamModel & m() const { return dynamic_cast<const gigaam::GigaamModel &>(*model); }
};

// The encoder's weights of a fixture, under their file names in numpy order.
inline std::map<std::string, Array> encoder_arrays(const GigaamFixture & f) { return fixture_arrays(f, "enc."); }

// The reference encoder's call for a fixture's geometry, over inputs['mel'].
inline std::string encoder_call(const GigaamFixture & f, const char * function = "encoder") {
    return std::string("outputs['enc'] = ref.") + function + "(inputs['mel'], inputs, " + std::to_string(f.n_layers) +
           ", " + std::to_string(f.n_heads) + ", " + std::to_string(f.conv_kernel) + ", " +
           std::to_string(f.subs_kernel_size) + ")";
}

}  // namespace sornak::test
