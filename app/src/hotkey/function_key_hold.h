// Turns the function key's raw presses and releases into one key-down and one key-up per hold:
// auto-repeat sends further presses while the key is down, and those are not new holds.
#pragma once

#include <mutex>

#include "hotkey/hold_key_listener.h"

namespace quorvel {

class FunctionKeyHold {
  public:
    explicit FunctionKeyHold(HoldKeyListener & listener) : listener_(listener) {}

    void pressed();
    void released();
    // The registration moved to another key: whatever was down is forgotten without a key-up.
    void reset();

  private:
    HoldKeyListener & listener_;
    std::mutex mutex_;
    bool down_ = false;
};

}  // namespace quorvel
