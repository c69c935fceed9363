/*
 * Opens sessions for tests of tiny models and makes a sine signal; callers must check the session
 * for null.
 */
#include "support/small_session.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sornak::test {

std::unique_ptr<sornak_session, SessionFree> small_session(sornak_model * model, int32_t n_ctx) {
    std::unique_ptr<sornak_session, SessionFree> out;
    if (!model) return out;
    sornak_session_params sp;
    sornak_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sornak_session * session = nullptr;
    EXPECT_EQ(sornak_session_init(model, &sp, &session), SORNAK_STATUS_OK);
    // Owned whatever the status, so a session left behind by a failed init is still freed.
    out.reset(session);
    return out;
}

std::vector<float> tone(int n_samples, float freq) {
    std::vector<float> pcm(static_cast<size_t>(n_samples));
    for (int i = 0; i < n_samples; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i));
    return pcm;
}

}  // namespace sornak::test
