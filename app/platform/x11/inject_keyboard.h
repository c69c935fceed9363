// The keystroke synthesiser over XTest. Characters the keymap lacks are typed through a spare
// (empty) keycode bound to them for the moment and emptied again afterwards.
#pragma once

#include <memory>

#include "inject/input_system.h"

namespace quorvel::x11 {

// A synthesiser on a connection of its own; fails when the display cannot be opened or the
// server lacks XTEST.
Result<std::unique_ptr<Keyboard>> open_xtest_keyboard();

}  // namespace quorvel::x11
