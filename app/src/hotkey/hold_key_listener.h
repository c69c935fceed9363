// Where the hot key and the modifier hold keys send what the user did: the hold lifecycle's entry
// points. The key sources call these on their own threads.
#pragma once

namespace quorvel {

class HoldKeyListener {
  public:
    virtual ~HoldKeyListener() = default;

    // A hold key went down (or, for a modifier in toggle mode, a clean press and release ended).
    virtual void key_down() = 0;
    // A hold key went up.
    virtual void key_up() = 0;
    // A modifier hold ended in a chord: its recording is thrown away.
    virtual void hold_cancelled() = 0;
};

}  // namespace quorvel
