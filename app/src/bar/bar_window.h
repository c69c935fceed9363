// What the bar's phases need of the bar window: its page's "bar-phase" event and its visibility.
#pragma once

#include "util/json.h"

namespace quorvel {

// Both calls return at once and do nothing when there is no window labelled "bar". They are made
// under the bar's lock, so that phases reach the window in the order they were set: they must
// not call back into BarPhases.
class BarWindow {
  public:
    virtual ~BarWindow() = default;
    // Sends "bar-phase" with the payload to the bar window alone; a failure is ignored.
    virtual void send_phase(const Json & payload) = 0;
    // Shows the window (without giving it focus) or hides it; a failure is ignored.
    virtual void set_visible(bool visible) = 0;
};

}  // namespace quorvel
