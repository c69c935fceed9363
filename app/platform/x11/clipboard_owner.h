// The program's side of the X11 CLIPBOARD selection: a thread with a connection and a window of
// its own that owns the selection while the program offers content and answers every request for
// it. X keeps no clipboard content itself; the owner serves it until another program takes over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "inject/input_system.h"

namespace quorvel::x11 {

class ClipboardOwner {
  public:
    ClipboardOwner();
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner &) = delete;
    ClipboardOwner & operator=(const ClipboardOwner &) = delete;

    // Connects and starts the serving thread, once; fails when the display cannot be opened.
    Status start();

    // Takes the selection and offers `content` until another program takes it.
    Status offer(ClipboardContent content);

    // Waits until a requestor fetched any form of the content last offered, at most `limit`.
    bool wait_fetched(std::chrono::milliseconds limit);

  private:
    struct Server;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    std::uint64_t fetches_ = 0;       // data requests answered since start
    std::uint64_t fetches_seen_ = 0;  // the count when content was last offered
};

// UTF8_STRING and text/plain;charset=utf-8, the forms text editors ask for.
ClipboardContent text_content(std::string_view text);

}  // namespace quorvel::x11
