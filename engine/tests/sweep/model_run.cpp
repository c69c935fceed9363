/*
 * Runs a model file through its steps, printing a line for each, and turns such printed lines back
 * into StepReport records; the two formats must stay in step.
 */
#include "sweep/model_run.h"

#include <cstdio>
#include <sstream>

#include "core/log.h"
#include "support/model_use.h"

namespace sornak::test::sweep {
namespace {

int g_errors = 0;  // error lines logged since the last step

void on_log(int level, const char * text, void *) {
    if (level == kLogError) ++g_errors;
    std::fprintf(stderr, "[%d] %s\n", level, text);
}

}  // namespace

int run_model_file(const std::string & path, bool long_audio) {
    sornak_set_log_callback(on_log, nullptr);
    use_model_file(path, long_audio, [](const ModelStep & step) {
        std::printf("step %s status %d logged %d\n", step.name.c_str(), static_cast<int>(step.status),
                    g_errors > 0 ? 1 : 0);
        // Flushed per step, so finished steps are already written out if a later one kills the
        // process.
        std::fflush(stdout);
        // Cleared after printing, so errors count toward the step they precede.
        g_errors = 0;
    });
    std::printf("done\n");
    return 0;
}

std::vector<StepReport> parse_steps(const std::string & output) {
    std::vector<StepReport> steps;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        char name[64];
        int status = 0, logged = 0;
        // The width 63 leaves room for the terminator; a line missing any field is skipped.
        if (std::sscanf(line.c_str(), "step %63s status %d logged %d", name, &status, &logged) == 3)
            steps.push_back({name, status, logged != 0});
    }
    return steps;
}

}  // namespace sornak::test::sweep
