/*
 * Keeps the latest download figures under a mutex, so a snapshot never mixes two reports.
 */
#include "download/download_progress.h"

#include <format>

#include "util/log.h"

namespace quorvel {

void DownloadProgress::report(uint64_t done, uint64_t total) {
    std::lock_guard lock(mutex_);
    state_ = {true, done, total};
}

void DownloadProgress::finish() {
    std::lock_guard lock(mutex_);
    state_.active = false;
}

DownloadProgress::Snapshot DownloadProgress::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ProgressReporter::operator()(uint64_t done, uint64_t total) {
    progress_.report(done, total);
    // Integer division rounds down: of 485425504 bytes, 10 percent is first reached at 48542551.
    // Many reports share a percentage, and last_percent_ lets just the first be logged.
    const uint64_t percent = total == 0 ? 0 : done * 100 / total;
    if (percent % 10 == 0 && percent != last_percent_) log_line(std::format("[download] {}%", percent));
    last_percent_ = percent;
}

}  // namespace quorvel
