// A stand-in "xdg-open" on PATH that records its arguments, one a line, for the open commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/files.h"

namespace quorvel::test {

class FakeOpener {
  public:
    // Puts the stand-in in `dir`/bin and PATH on that folder alone for the object's lifetime.
    explicit FakeOpener(const std::filesystem::path & dir);

    // What the last start wrote, once it finished; "(nothing opened)" when nothing came in a minute.
    std::string opened() const;

  private:
    std::filesystem::path bin_;
    std::filesystem::path record_;
    std::optional<ScopedEnv> path_;
};

}  // namespace quorvel::test
