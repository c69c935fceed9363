/*
 * Reads and writes whole files in binary mode, so that the bytes pass through unchanged.
 */
#include "support/files.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sornak::test {

std::string read_file(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<float> read_f32(const std::filesystem::path & path) {
    const std::string bytes = read_file(path);
    // The division drops an incomplete last value: 10 bytes give 2 floats.
    std::vector<float> v(bytes.size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

std::string dump_shape(const std::filesystem::path & json) {
    const std::string text = read_file(json);
    const std::string key = "\"shape\": ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t end = text.find(']', at);
    // The text is cut from just after the key to the first closing bracket, both brackets kept, so
    // the shape has to be a flat list.
    return end == std::string::npos ? "" : text.substr(at + key.size(), end + 1 - at - key.size());
}

void write_file(const std::filesystem::path & path, const std::string & bytes) {
    std::ofstream out(path, std::ios::binary);
    // A stream that failed to open fails here too, so one test covers both cases.
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace sornak::test
