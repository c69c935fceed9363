// Small file and environment helpers for the application tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::test {

std::string read_bytes(const std::filesystem::path & path);
void write_bytes(const std::filesystem::path & path, const std::string & bytes);

// Sets (or, with nullopt, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string> & value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv & operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quorvel::test
