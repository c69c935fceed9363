// What injection needs of the desktop: a keystroke synthesiser, the keyboard's modifier state, the
// clipboard and the passing of time. The X11 adapter implements it; tests use a recording fake.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"

namespace quorvel {

// An open keystroke synthesiser; destroying it releases every key it still holds.
class Keyboard {
  public:
    enum class Typed { Done, Declined };

    virtual ~Keyboard() = default;

    // Types the whole text in one operation, or declines when it cannot do it as a whole.
    virtual Result<Typed> type_text(std::string_view text) = 0;

    // Presses and releases the key that produces `ch` in the current layout.
    virtual Status click(char32_t ch) = 0;

    // The modifier of the paste shortcut (Control).
    virtual Status press_paste_modifier() = 0;
    virtual Status release_paste_modifier() = 0;
};

// One offered form of the clipboard's content: the target name, the type and format (8, 16 or 32
// bits per item) of its data, and the data.
struct ClipboardItem {
    std::string target;
    std::string type;
    int format = 8;
    std::string data;

    bool operator==(const ClipboardItem &) const = default;
};

// Everything a clipboard owner offered; empty when nobody owned the clipboard.
using ClipboardContent = std::vector<ClipboardItem>;

class InputSystem {
  public:
    virtual ~InputSystem() = default;

    // Opens a synthesiser, or fails with its reason.
    virtual Result<std::unique_ptr<Keyboard>> open_keyboard() = 0;

    // Whether Shift, Control, Alt or Super is down on any keyboard (locks do not count).
    virtual bool modifiers_held() = 0;

    // Reaches the clipboard, or fails with the reason.
    virtual Status open_clipboard() = 0;

    // The clipboard's plain text; fails when it holds none or cannot be read.
    virtual Result<std::string> clipboard_text() = 0;

    // Makes `text` the clipboard's content.
    virtual Status set_clipboard_text(std::string_view text) = 0;

    // Every form the clipboard's owner offers, so that it can be put back exactly.
    virtual Result<ClipboardContent> save_clipboard() = 0;

    // Offers `content` as the clipboard's content.
    virtual Status restore_clipboard(const ClipboardContent & content) = 0;

    // Waits until another program fetched the content last set, at most `limit`; false when none did.
    virtual bool wait_clipboard_fetched(std::chrono::milliseconds limit) = 0;

    virtual void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }
    virtual std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }
};

}  // namespace quorvel
