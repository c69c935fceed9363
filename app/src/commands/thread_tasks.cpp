/*
 * Hands each task to a detached thread without waiting for it.
 */
#include "commands/thread_tasks.h"

#include <utility>

#include "util/threads.h"

namespace quorvel {

void ThreadTaskRunner::run(std::function<void()> task) { spawn_detached(std::move(task)); }

}  // namespace quorvel
