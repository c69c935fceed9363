// A session's whole answer to one run, read through the public calls, for tests that compare two
// runs bit for bit: the same computation gives the same floats.
#pragma once

#include <string>
#include <vector>

#include "sornak.h"

namespace sornak::test {

struct SessionAnswer {
    sornak_status status = SORNAK_STATUS_OK;
    std::string text;
    std::vector<sornak_token> tokens;  // text pointers cleared: they last only until the next run
    std::vector<sornak_speaker_segment> speakers;
};

SessionAnswer run_for_answer(sornak_session * session, const std::vector<float> & pcm,
                             const sornak_run_params * params = nullptr);

// Empty when the answers are the same, else where they first differ.
std::string first_difference(const SessionAnswer & a, const SessionAnswer & b);

}  // namespace sornak::test
