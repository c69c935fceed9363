#include "parakeet/busy_load.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace sornak::bench {
namespace {

[[noreturn]] void spin() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
    raise(SIGSTOP);
    volatile double x = 1.0;
    for (;;) x = x * 1.0000001 + 1e-9;
}

}  // namespace

BusyLoad::BusyLoad(int n) {
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) spin();
        if (pid > 0) children_.push_back(pid);
    }
    // Each child stops itself; wait until all have, so that the first idle figure is idle.
    for (pid_t pid : children_) {
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
    }
}

BusyLoad::~BusyLoad() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
}

void BusyLoad::busy() {
    if (running_) return;
    running_ = true;
    for (pid_t pid : children_) kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void BusyLoad::idle() {
    if (!running_) return;
    running_ = false;
    for (pid_t pid : children_) kill(pid, SIGSTOP);
    for (pid_t pid : children_) {
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
    }
}

}  // namespace sornak::bench
