// Runs a piece of a test in a child process, for behaviour read once per process (environment
// switches, process-wide registries).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace sornak::test {

struct IsolatedResult {
    int exit_code = -1;  // the body's return value, or 128 + signal number
    std::string output;  // everything the child wrote to stderr and stdout
};

// `env`: variables to set (a nullopt value unsets it) before `body` runs in a forked child.
IsolatedResult run_isolated(const std::map<std::string, std::optional<std::string>> & env,
                            const std::function<int()> & body);

// For switches read once per process that the test process may already have read: runs one
// (usually disabled) test of this test program in a new process started afresh, with `env`. The
// probe reports through its exit code (std::_Exit).
IsolatedResult run_test_afresh(const std::map<std::string, std::optional<std::string>> & env,
                               const std::string & test_name);

// This process's peak resident memory so far, in KiB; in a child of run_isolated, the growth
// from a reading taken first is what the body made.
long peak_rss_kb();

}  // namespace sornak::test
