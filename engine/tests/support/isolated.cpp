/*
 * Runs code in a forked child and collects its output and exit status over a pipe.
 * run_test_afresh() builds on run_isolated(): its body replaces the forked child with a new run of
 * this program, so process-wide state starts anew, where a fork alone would copy it.
 */
#include "support/isolated.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sornak::test {

IsolatedResult run_isolated(const std::map<std::string, std::optional<std::string>> & env,
                            const std::function<int()> & body) {
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) throw std::runtime_error("pipe failed");
    // Text still buffered here would be copied into the child and written twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipe_fd[0]);
        dup2(pipe_fd[1], STDERR_FILENO);
        dup2(pipe_fd[1], STDOUT_FILENO);
        close(pipe_fd[1]);
        for (const auto & [k, v] : env) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
        int code = 1;
        try {
            code = body();
        } catch (const std::exception & e) {
            fprintf(stderr, "isolated body threw: %s\n", e.what());
        }
        fflush(stdout);
        fflush(stderr);
        // Skips the exit handlers and static destructors inherited from the parent; it need not
        // flush stdio, hence the two calls before it.
        _exit(code);
    }
    // While the parent holds a write end, read() never reports end of file. The output is drained
    // before waitpid(), as a child blocked on a full pipe would never exit.
    close(pipe_fd[1]);
    IsolatedResult result;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    close(pipe_fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    return result;
}

IsolatedResult run_test_afresh(const std::map<std::string, std::optional<std::string>> & env,
                               const std::string & test_name) {
    const std::string filter = "--gtest_filter=" + test_name;
    return run_isolated(env, [&] {
        // execl() returns only on failure, so 127 means that the new run did not start.
        execl("/proc/self/exe", "engine_tests", "--gtest_also_run_disabled_tests", filter.c_str(),
              static_cast<char *>(nullptr));
        return 127;
    });
}

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace sornak::test
