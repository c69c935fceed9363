// The tests' tiny model of every architecture by name, in each form whose keys reach other code
// (heads, streaming styles, the embedded diarizer): what the model sweep and the tables of
// broken files start from.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace sornak::test {

struct FixtureFile {
    std::string name;
    std::function<void(GgufWriter &)> fill;
    // Also run on audio longer than one of the architecture's windows.
    bool long_audio = false;
};

const std::vector<FixtureFile> & fixture_files();

// Null when no fixture has the name.
const FixtureFile * find_fixture_file(const std::string & name);

}  // namespace sornak::test
