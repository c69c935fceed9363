// An Engine over a model of the tracked test architecture, whose sessions and runs do what
// sornak::test::script() says.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/tracked_arch.h"

namespace quorvel::test {

// Writes a model of `arch` into `dir`, loads it on the CPU and opens its session.
std::shared_ptr<Engine> tracked_engine(const sornak_bind::test::TrackedArch & arch, const std::filesystem::path & dir,
                                       std::vector<std::string> languages = {"en"});

}  // namespace quorvel::test
