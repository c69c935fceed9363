#include "parakeet/busy_load.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace sornak::bench {
namespace {

[[noreturn]] void spin() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
    raise(SIGSTOP);
    volatile double x = 1.0;
    for (;;) x = x * 1.0000001 + 1e-9;
}

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A stopped process waits in state T; a process that is gone counts as stopped.
void wait_until_stopped(pid_t pid) {
    for (char s = process_state(pid); s != 0 && s != 'T' && s != 't'; s = process_state(pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One session for all the busy processes, as a build started in another terminal has: its
// leader forks them, reports their ids and waits.
[[noreturn]] void lead_session(int n, int report) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setsid();
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(report);  // the benchmark reads until the leader alone holds it
            spin();
        }
        if (pid > 0 && write(report, &pid, sizeof pid) != sizeof pid) break;
    }
    close(report);
    for (;;) pause();
}

}  // namespace

BusyLoad::BusyLoad(int n, bool own_session) {
    if (!own_session) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) spin();
            if (pid > 0) children_.push_back(pid);
        }
    } else {
        int report[2];
        if (pipe(report) != 0) return;
        leader_ = fork();
        if (leader_ == 0) {
            close(report[0]);
            lead_session(n, report[1]);
        }
        close(report[1]);
        for (pid_t pid = 0; leader_ > 0 && read(report[0], &pid, sizeof pid) == sizeof pid;) children_.push_back(pid);
        close(report[0]);
    }
    // Each child stops itself; wait until all have, so that the first idle figure is idle.
    for (pid_t pid : children_) wait_until_stopped(pid);
}

BusyLoad::~BusyLoad() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    if (leader_ > 0) {
        kill(leader_, SIGKILL);
        waitpid(leader_, nullptr, 0);
        return;  // the leader's children were its own to reap
    }
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
}

void BusyLoad::busy(bool settle) {
    if (running_) return;
    running_ = true;
    for (pid_t pid : children_) kill(pid, SIGCONT);
    if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void BusyLoad::idle() {
    if (!running_) return;
    running_ = false;
    for (pid_t pid : children_) kill(pid, SIGSTOP);
    for (pid_t pid : children_) wait_until_stopped(pid);
}

}  // namespace sornak::bench
