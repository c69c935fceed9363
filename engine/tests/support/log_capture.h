// Collects engine log lines ("<level> <text>") while alive. One forwarding callback is installed
// for the whole process and never replaced, since the log sink keeps every callback it was given.
#pragma once

#include <string>
#include <vector>

namespace sornak::test {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    // Whether some line holds `text`.
    bool contains(const std::string & text) const;

    std::vector<std::string> lines;

  private:
    LogCapture * previous_;
};

}  // namespace sornak::test
