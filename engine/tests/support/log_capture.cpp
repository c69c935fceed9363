/*
 * Sends engine log messages to the newest living capture, or to stderr when none is alive.
 * Captures nest like a stack, so they must be destroyed in reverse order of construction.
 */
#include "support/log_capture.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/log.h"

namespace sornak::test {
namespace {

std::atomic<LogCapture *> g_active{nullptr};
std::mutex g_mutex;

}  // namespace

LogCapture::LogCapture() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        set_log_callback(
            [](int level, const char * text, void *) {
                std::lock_guard<std::mutex> lock(g_mutex);
                if (LogCapture * c = g_active.load())
                    c->lines.push_back(std::to_string(level) + " " + text);
                else
                    std::fprintf(stderr, "%s\n", text);
            },
            nullptr);
    });
    // Keeping the displaced capture lets the destructor reinstate it; until then lines reach only
    // the inner one.
    previous_ = g_active.exchange(this);
}

LogCapture::~LogCapture() { g_active.store(previous_); }

bool LogCapture::contains(const std::string & text) const {
    for (const auto & line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace sornak::test
