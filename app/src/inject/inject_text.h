// Putting a text into the focused application by one of the four methods.
#pragma once

#include <string>
#include <string_view>

#include "inject/inject_method.h"
#include "inject/inject_report.h"
#include "inject/input_system.h"

namespace quorvel {

// Never fails as a call: the report says what ran and, on failure, why. Injections of the whole
// process run one at a time, so overlapping ones never interleave keys or clipboard changes.
InjectReport inject_text(InputSystem & input, InjectMethod method, std::string_view text);

// The clipboard's text, or "clipboard open failed: {}" / "clipboard read failed: {}".
Result<std::string> clipboard_read(InputSystem & input);

// Replaces the clipboard's content with `text`, or "clipboard open failed: {}" / "clipboard write failed: {}".
Status clipboard_write(InputSystem & input, std::string_view text);

// An open synthesiser, or "keyboard init failed: {}".
Result<std::unique_ptr<Keyboard>> keyboard_open(InputSystem & input);

// Lets keys the user still holds (a hold key is often a modifier) go before the first synthesised
// key: 100 ms, then polls every 10 ms for at most 1.5 s and sends anyway after logging it.
void wait_modifiers_released(InputSystem & input);

// Body of the paste-again thread: 250 ms for the window to step aside, then the injection; a
// failure is only logged.
void paste_again(InputSystem & input, std::string text, InjectMethod method);

}  // namespace quorvel
