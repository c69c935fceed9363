/*
 * Runs a session once, copies its text, tokens and speaker segments out through the public
 * getters, and names the first place where two such copies differ. The copies own their data, so a
 * second run on the same session leaves the first answer intact.
 */
#include "support/session_answer.h"

#include <cstdio>
#include <cstring>

namespace sornak::test {
namespace {

// Stricter than ==: 0.0 and -0.0 differ, while a NaN equals a NaN with the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same(const sornak_token & a, const sornak_token & b) {
    return a.id == b.id && a.t0_ms == b.t0_ms && a.t1_ms == b.t1_ms && same_bits(a.confidence, b.confidence);
}

bool same(const sornak_speaker_segment & a, const sornak_speaker_segment & b) {
    return a.speaker == b.speaker && a.t0_ms == b.t0_ms && a.t1_ms == b.t1_ms && same_bits(a.score, b.score);
}

std::string describe(const sornak_token & t) {
    char confidence[32];
    // Nine significant digits tell any two finite floats apart, and the longest form, such as
    // -1.17549435e-38, fits the buffer.
    std::snprintf(confidence, sizeof confidence, "%.9g", static_cast<double>(t.confidence));  // every bit
    return "id " + std::to_string(t.id) + " at " + std::to_string(t.t0_ms) + "-" + std::to_string(t.t1_ms) +
           " ms, confidence " + confidence;
}

}  // namespace

SessionAnswer run_for_answer(sornak_session * session, const std::vector<float> & pcm,
                             const sornak_run_params * params) {
    SessionAnswer a;
    a.status = sornak_run(session, pcm.data(), static_cast<int>(pcm.size()), params);
    // A failed run leaves the text and lists empty, so two failures with the same status count as
    // equal.
    if (a.status != SORNAK_STATUS_OK) return a;
    a.text = sornak_full_text(session);
    for (int i = 0; i < sornak_n_tokens(session); ++i) {
        sornak_token t;
        sornak_token_init(&t);
        sornak_get_token(session, i, &t);
        t.text = nullptr;
        a.tokens.push_back(t);
    }
    for (int i = 0; i < sornak_n_speaker_segments(session); ++i) {
        sornak_speaker_segment g;
        sornak_speaker_segment_init(&g);
        sornak_get_speaker_segment(session, i, &g);
        a.speakers.push_back(g);
    }
    return a;
}

std::string first_difference(const SessionAnswer & a, const SessionAnswer & b) {
    // The checks go from coarse to fine, so a changed text is reported before the tokens behind
    // it.
    if (a.status != b.status) return "status " + std::to_string(a.status) + " against " + std::to_string(b.status);
    if (a.text != b.text) return "text \"" + a.text + "\" against \"" + b.text + "\"";
    if (a.tokens.size() != b.tokens.size())
        return std::to_string(a.tokens.size()) + " tokens against " + std::to_string(b.tokens.size());
    // The sizes are equal by now, so one index serves both lists.
    for (size_t i = 0; i < a.tokens.size(); ++i)
        if (!same(a.tokens[i], b.tokens[i]))
            return "token " + std::to_string(i) + ": " + describe(a.tokens[i]) + " against " + describe(b.tokens[i]);
    if (a.speakers.size() != b.speakers.size())
        return std::to_string(a.speakers.size()) + " speaker segments against " + std::to_string(b.speakers.size());
    for (size_t i = 0; i < a.speakers.size(); ++i)
        if (!same(a.speakers[i], b.speakers[i])) return "speaker segment " + std::to_string(i);
    return {};
}

}  // namespace sornak::test
