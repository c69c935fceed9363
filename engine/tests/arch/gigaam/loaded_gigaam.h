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
#include "support/handles.h"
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

struct LoadedGigaam {
    std::unique_ptr<sornak_model, ModelFree> model;
    std::unique_ptr<sornak_session, SessionFree> session;

    LoadedGigaam(const GigaamFixture & f, const TempDir & dir, const std::string & name, int n_threads = 2) {
        const std::string path = dir.file(name);
        f.write(path);
        sornak_model_load_params lp;
        sornak_model_load_params_init(&lp);
        lp.backend_request = SORNAK_BACKEND_CPU;
        sornak_model * m = nullptr;
        const sornak_status st = sornak_model_load_file(path.c_str(), &lp, &m);
        EXPECT_EQ(st, SORNAK_STATUS_OK) << sornak_status_string(st);
        model.reset(m);
        if (!m) return;
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.n_threads = n_threads;
        sornak_session * s = nullptr;
        EXPECT_EQ(sornak_session_init(m, &sp, &s), SORNAK_STATUS_OK);
        session.reset(s);
    }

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
