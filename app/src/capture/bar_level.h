// The microphone level shown by the bar window while recording ("bar-level").
#pragma once

#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace quorvel {

// Where the capture sends its level events: the bar window only. The desktop shell implements it;
// it is called on the audio system's thread.
class BarEventTarget {
  public:
    virtual ~BarEventTarget() = default;
    virtual Status emit_to_bar(std::string_view event, const Json & payload) = 0;
};

// {"level":L}, L written in the shortest decimal form that reads back as the same float.
Json bar_level_payload(float level);

// Sends "bar-level" to the bar; a failure to send is ignored.
void emit_bar_level(BarEventTarget & target, float level);

}  // namespace quorvel
