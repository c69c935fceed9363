/*
 * Opens a model and then a session through the public C calls, handing each raw pointer to its
 * owner in CpuSession, and generates sine input for tests.
 */
#include "support/cpu_session.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/numpy_ref.h"

namespace sornak::test {

CpuSession open_cpu_session(const std::function<void(const std::string & path)> & write) {
    const TempDir dir;
    const std::string path = dir.file("model.gguf");
    write(path);
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = SORNAK_BACKEND_CPU;
    CpuSession out;
    sornak_model * model = nullptr;
    // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result;
    // after a failed load the code goes on with a null model.
    EXPECT_EQ(sornak_model_load_file(path.c_str(), &params, &model), SORNAK_STATUS_OK);
    out.model.reset(model);
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = SORNAK_KV_F32;
    sornak_session * session = nullptr;
    if (model) {
        EXPECT_EQ(sornak_session_init(model, &sp, &session), SORNAK_STATUS_OK);
    }
    out.session.reset(session);
    return out;
}

std::vector<float> test_tone(int n_samples, float step) {
    std::vector<float> pcm(static_cast<size_t>(n_samples));
    // The step is in radians per sample: 0.05 at 16 kHz gives about 127 Hz.
    for (int i = 0; i < n_samples; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(step * static_cast<float>(i));
    return pcm;
}

}  // namespace sornak::test
