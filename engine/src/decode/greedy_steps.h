// The greedy loop of the encoder-decoder architectures' single runs: after the prompt pass has
// produced the first token, each step feeds the last token at the next position and reads back
// the arg-max. The architecture supplies only the step (its graphs and how it reads the token).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "model/session.h"
#include "sornak.h"

namespace sornak {

// Feeds `last` at position `position`; the next token goes to *next.
using GreedyStep = std::function<sornak_status(int32_t last, int32_t position, int32_t * next)>;

struct GreedyOutcome {
    bool ended = false;       // the end token came (it is not appended)
    bool repetition = false;  // the repetition guard stopped the decode (repeats dropped)
    bool at_limit = false;    // the next position reached `limit`
};

// `tokens` holds the first token. Steps run at positions start, start + 1, … and append their
// tokens until the end token, position `limit`, `budget` tokens in the list, or the repetition
// guard (logged with `label` at warning level). Returns 0, 13 when the session's abort callback
// asks before a step, or the step's status; `tokens` keeps what was generated either way.
sornak_status greedy_steps(SessionCore & session, const GreedyStep & step, int32_t start, int32_t limit, int32_t budget,
                           int32_t eos, const char * label, std::vector<int32_t> & tokens, GreedyOutcome * outcome);

}  // namespace sornak
