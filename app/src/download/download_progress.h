// The model download's progress as the pages see it, and the reporter that fills it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace quorvel {

// Read from any thread while the engine loader's thread writes it.
class DownloadProgress {
  public:
    struct Snapshot {
        bool active = false;
        uint64_t done = 0;   // bytes
        uint64_t total = 0;  // bytes
    };

    // One report of a running download: active, with its figures.
    void report(uint64_t done, uint64_t total);
    // The download call returned, whatever its outcome.
    void finish();
    Snapshot snapshot() const;

  private:
    mutable std::mutex mutex_;
    Snapshot state_;
};

// The progress callback of one download call: stores every report and logs each tenth percent
// once ("[download] {}%").
class ProgressReporter {
  public:
    explicit ProgressReporter(DownloadProgress & progress) : progress_(progress) {}
    void operator()(uint64_t done, uint64_t total);

  private:
    DownloadProgress & progress_;
    std::optional<uint64_t> last_percent_;
};

}  // namespace quorvel
