/*
 * Turns frame-by-class scores into token ids with their frames, and those into the session's text
 * and timed tokens. The two steps meet in a pair of parallel lists: ctc_greedy fills both to the
 * same length, and set_result reads both with one index, so an id must not be added or removed
 * without its frame.
 */
#include "arch/medasr/ctc.h"

#include <array>

#include "decode/ctc_greedy.h"

namespace sornak::medasr {
namespace {

// Special pieces the model can score but that never belong in a transcript.
constexpr std::array<int32_t, 3> kNeverEmitted = {1, 2, 3};

}  // namespace

void ctc_greedy(const float * logits, int classes, int frames, int32_t blank, std::vector<int32_t> * ids,
                std::vector<int32_t> * frames_out) {
    CtcGreedyOptions options;
    options.blank = blank;
    options.never_emitted = kNeverEmitted;
    std::vector<CtcEmission> path;
    ctc_greedy_path(logits, classes, frames, options, &path);
    ids->clear();
    frames_out->clear();
    for (const CtcEmission & e : path) {
        ids->push_back(e.id);
        frames_out->push_back(e.frame);
    }
}

// The empty test comes first because front() on an empty string is undefined. One space goes at
// most, so two leading spaces leave one.
std::string strip_leading_space(const std::string & raw) {
    return !raw.empty() && raw.front() == ' ' ? raw.substr(1) : raw;
}

void set_result(sornak_session & s, const Tokenizer & vocab, const std::vector<int32_t> & ids,
                const std::vector<int32_t> & frames) {
    s.raw_text = vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.text = strip_leading_space(s.raw_text);
    s.has_result = 1;
    s.timestamp_kind = SORNAK_TIMESTAMPS_TOKEN;
    s.words.clear();
    s.segments.clear();
    s.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        TokenEntry t;
        t.id = ids[i];
        t.text = vocab.piece(ids[i]);
        // Frame 25 runs from 1000 to 1040 ms.
        t.t0_ms = kTokenFrameMs * frames[i];
        t.t1_ms = t.t0_ms + kTokenFrameMs;
        t.segment = 0;
        t.word = -1;
        s.tokens.push_back(std::move(t));
    }
}

}  // namespace sornak::medasr
