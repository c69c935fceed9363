// Reading the X11 CLIPBOARD selection from whichever program owns it, on a connection opened for
// the one call.
#pragma once

#include <string>

#include "inject/input_system.h"

namespace quorvel::x11 {

// The owner's text (UTF8_STRING, else text/plain;charset=utf-8); fails when nobody owns the
// clipboard, it holds no text or the owner does not answer.
Result<std::string> read_clipboard_text();

// Every form the owner offers, read one by one; empty when nobody owns the clipboard. Fails when
// the owner does not answer or a form is larger than the program could offer back, so nothing is
// half saved.
Result<ClipboardContent> save_clipboard_content();

}  // namespace quorvel::x11
