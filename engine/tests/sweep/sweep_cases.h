// The sweep's cases: each fixture's own file ("<fixture>::original"), then one per metadata key and
// mutation of that key, each named "<fixture>:<key>:<mutation>" so that one can be written or run
// again by its name.
#pragma once

#include <string>
#include <vector>

#include "support/fixture_files.h"

namespace sornak::test::sweep {

struct SweepCase {
    const FixtureFile * fixture = nullptr;
    std::string key, mutation;

    std::string id() const { return fixture->name + ":" + key + ":" + mutation; }
};

// Every case of the named fixtures (all when the list is empty), in a fixed order; throws
// std::invalid_argument for an unknown fixture name.
std::vector<SweepCase> sweep_cases(const std::vector<std::string> & fixtures);

// The case of an id; throws std::invalid_argument when no case has it.
SweepCase parse_case(const std::string & id);

// Writes the case's file: the fixture's with the one key changed.
void write_case(const SweepCase & c, const std::string & path);

}  // namespace sornak::test::sweep
