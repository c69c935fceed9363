// Whole files read back by tests (dumps, logs and the files the engine writes) and the files tests
// write byte by byte.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sornak::test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path & path);

// The file as raw float32 values (a dump's ".f32" file).
std::vector<float> read_f32(const std::filesystem::path & path);

// The "shape" member of a dump's ".json" description as written, outermost first ("[2, 3]");
// empty when the file or the member is missing.
std::string dump_shape(const std::filesystem::path & json);

// Replaces the file with the bytes; throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path & path, const std::string & bytes);

}  // namespace sornak::test
