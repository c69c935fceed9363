// A hold-key listener that writes what it was told as one letter each: d(own), u(p), c(ancel).
#pragma once

#include <string>

#include "hotkey/hold_key_listener.h"

namespace quorvel::test {

class RecordingListener : public HoldKeyListener {
  public:
    std::string calls;
    void key_down() override { calls += 'd'; }
    void key_up() override { calls += 'u'; }
    void hold_cancelled() override { calls += 'c'; }
};

}  // namespace quorvel::test
