// Detached worker threads. The program never joins its workers; it ends with its event loop.
#pragma once

#include <functional>
#include <string_view>

#include "util/result.h"

namespace quorvel {

// Starts `body` on a detached thread; a thread that cannot start ends the program with
// "failed to spawn thread".
void spawn_detached(std::function<void()> body);

// Starts `body` on a detached thread named `name` (at most 15 bytes); fails with the system's
// reason when the thread cannot start.
Status spawn_detached_named(std::string_view name, std::function<void()> body);

}  // namespace quorvel
