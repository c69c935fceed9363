// A parakeet model file loaded through the public API with one session, the forced-head
// vocabulary whose pieces spell known words, and faint deterministic noise to run on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/model.h"
#include "sornak.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

inline const std::string kWordMarker = "\xE2\x96\x81";

// Ids: 0 <unk>, 1 ▁hel, 2 lo, 3 ▁world, 4 <en-US>, 5 ▁a, 6 … 15 ▁w6 … ▁w15; the blank is 16.
inline ParakeetFixture forced_fixture(ParakeetHead head) {
    ParakeetFixture f;
    f.head = head;
    f.pieces = {"<unk>", kWordMarker + "hel", "lo", kWordMarker + "world", "<en-US>", kWordMarker + "a"};
    for (int i = 6; i < f.n_vocab; ++i) f.pieces.push_back(kWordMarker + "w" + std::to_string(i));
    return f;
}
inline constexpr int kBlank = 16;

// Faint deterministic noise.
inline std::vector<float> noise(int n_samples, uint64_t seed = 7) {
    return random_values(static_cast<size_t>(n_samples), seed, 0.01f);
}

// A loaded model with one session (the session goes first).
struct Loaded {
    std::unique_ptr<sornak_model, ModelFree> model;
    std::unique_ptr<sornak_session, SessionFree> session;

    explicit Loaded(const std::string & path, int n_threads = 2) {
        sornak_model * m = nullptr;
        const sornak_status st = sornak_model_load_file(path.c_str(), nullptr, &m);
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
    sornak_status run(const std::vector<float> & pcm, const sornak_run_params * params = nullptr) const {
        return sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), params);
    }
    parakeet::ParakeetSession & parakeet_session() const { return dynamic_cast<parakeet::ParakeetSession &>(*session); }
    const parakeet::ParakeetModel & parakeet_model() const {
        return dynamic_cast<const parakeet::ParakeetModel &>(*model);
    }
};

}  // namespace sornak::test
