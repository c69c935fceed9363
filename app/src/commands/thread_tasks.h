// The task runner of the running program: each task on a detached thread of its own.
#pragma once

#include "commands/command_host.h"

namespace quorvel {

class ThreadTaskRunner : public TaskRunner {
  public:
    // A thread that cannot start ends the program, as for every worker.
    void run(std::function<void()> task) override;
};

}  // namespace quorvel
