// Whole files read back by tests: dumps, logs and the files the engine writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sornak::test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path & path);

// The file as raw float32 values (a dump's ".f32" file).
std::vector<float> read_f32(const std::filesystem::path & path);

}  // namespace sornak::test
