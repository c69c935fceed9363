// A model file written by a test, loaded on the CPU through the public load call, with one session
// of few threads (tiny graphs on many threads crawl on a loaded machine) and F32 caches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sornak.h"
#include "support/handles.h"

namespace sornak::test {

struct CpuSession {
    std::unique_ptr<sornak_model, ModelFree> model;
    std::unique_ptr<sornak_session, SessionFree> session;
};

// `write` writes the model file at the path it is given. A failed load or session set-up fails
// the current test and leaves the pointers null.
CpuSession open_cpu_session(const std::function<void(const std::string & path)> & write);

// n samples of a quiet sine, 16 kHz.
std::vector<float> test_tone(int n_samples, float step = 0.05f);

}  // namespace sornak::test
