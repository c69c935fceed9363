// Work handed to the event loop's thread: windows and web views are touched only there.
#pragma once

#include <functional>

namespace quorvel {

// Runs `fn` on the main thread: at once when called there, else at the loop's next turn.
void run_on_main(std::function<void()> fn);

}  // namespace quorvel
