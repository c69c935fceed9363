// What the sweep does with one model file, in the process that is allowed to die of it: the steps
// of use_model_file, each reported on standard output with whether the engine logged an error.
#pragma once

#include <string>
#include <vector>

namespace sornak::test::sweep {

// One line per step: "step <name> status <n> logged <0|1>", where logged says whether the engine
// logged an error during the step. The return value is 0 once every step has run.
int run_model_file(const std::string & path, bool long_audio);

struct StepReport {
    std::string name;
    int status = 0;
    bool logged = false;
};

// The step lines of a run's output; other lines are skipped.
std::vector<StepReport> parse_steps(const std::string & output);

}  // namespace sornak::test::sweep
