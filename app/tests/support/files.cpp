/*
 * Reads and writes whole files in binary mode, throwing on failure so a test stops there, and
 * swaps environment variables for a scope. The environment belongs to the whole process, so nested
 * scopes on one name must end in reverse order.
 */
#include "support/files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::test {

std::string read_bytes(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const std::filesystem::path & path, const std::string & bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

static void set_or_unset(const std::string & name, const std::optional<std::string> & value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string> & value) : name_(std::move(name)) {
    // Copied, since setenv may invalidate the pointer. A variable that was unset leaves old_ empty
    // and is unset again at the end.
    if (const char * old = std::getenv(name_.c_str())) old_ = old;
    set_or_unset(name_, value);
}

ScopedEnv::~ScopedEnv() { set_or_unset(name_, old_); }

}  // namespace quorvel::test
