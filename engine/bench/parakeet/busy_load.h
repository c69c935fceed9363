// Busy processes for measuring the engine on a loaded machine: each spins on one processor at
// normal priority, stopped and continued as a group so that idle and busy runs can alternate.
#pragma once

#include <sys/types.h>

#include <vector>

namespace sornak::bench {

class BusyLoad {
  public:
    // Starts `n` processes, stopped. Start it before the engine's threads exist: the children are
    // forked copies of this process. With `own_session` they all run in one session of their own,
    // so the scheduler shares the processors between them and the benchmark as two groups, as it
    // does with a build started in another terminal; else they compete thread by thread.
    BusyLoad(int n, bool own_session);
    // Kills and reaps every process.
    ~BusyLoad();
    BusyLoad(const BusyLoad &) = delete;
    BusyLoad & operator=(const BusyLoad &) = delete;

    int size() const { return static_cast<int>(children_.size()); }

    // Continues every process and, with `settle`, gives the scheduler a moment to spread them
    // over the processors.
    void busy(bool settle = true);
    // Stops every process.
    void idle();

  private:
    std::vector<pid_t> children_;
    pid_t leader_ = -1;  // the session's leader, with own_session
    bool running_ = false;
};

}  // namespace sornak::bench
