// Injection's view of a Wayland desktop that offers remote input: keys through the remote desktop
// portal, the clipboard through the toolkit.
#pragma once

#include "inject/input_system.h"
#include "remote_input.h"
#include "toolkit_clipboard.h"

namespace quorvel::portal {

class PortalInputSystem final : public InputSystem {
  public:
    explicit PortalInputSystem(RemoteInput & remote) : remote_(remote) {}

    Result<std::unique_ptr<Keyboard>> open_keyboard() override { return remote_.open_keyboard(); }
    bool modifiers_held() override { return remote_.modifiers_held(); }
    Status open_clipboard() override { return clipboard_.open(); }
    Result<std::string> clipboard_text() override { return clipboard_.text(); }
    Status set_clipboard_text(std::string_view text) override { return clipboard_.set_text(text); }
    Result<ClipboardContent> save_clipboard() override { return clipboard_.save(); }
    Status restore_clipboard(const ClipboardContent & content) override { return clipboard_.restore(content); }
    bool wait_clipboard_fetched(std::chrono::milliseconds limit) override { return clipboard_.wait_fetched(limit); }

  private:
    RemoteInput & remote_;
    ToolkitClipboard clipboard_;
};

}  // namespace quorvel::portal
