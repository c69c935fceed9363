// The clipboard through the toolkit (GTK), which speaks the session's own clipboard protocol:
// Wayland's data offers where X11's selection reaches only X11 windows. GTK is used on the main
// thread only; callers on other threads wait for it there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "inject/input_system.h"

namespace quorvel::portal {

class ToolkitClipboard {
  public:
    Status open();
    Result<std::string> text();
    Status set_text(std::string_view text);
    // Every form the owner offers; empty when nobody owns the clipboard. Fails when a form cannot
    // be had, so that nothing is half saved.
    Result<ClipboardContent> save();
    Status restore(const ClipboardContent & content);
    // Waits until a program fetched any form of the content last offered, at most `limit`.
    bool wait_fetched(std::chrono::milliseconds limit);

    // Called by the toolkit, on the main thread, when a program fetches offered content.
    void fetched();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t fetches_ = 0;
    uint64_t fetches_seen_ = 0;
};

}  // namespace quorvel::portal
