/*
 * Formats messages into stack buffers and hands them to one process-wide sink, an atomic pointer
 * to a callback with its user data. A null pointer means standard error for log_message and
 * silence for log_to_callback. Installing stores the pointer with release and logging loads it
 * with acquire, so a thread that sees a new slot also sees both of its fields filled in.
 */
#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace sornak {
namespace {

struct LogSlot {
    sornak_log_callback callback;
    void * user_data;
};

// Slots are never freed: a reader may still hold the previous one while it is replaced.
std::atomic<const LogSlot *> g_slot{nullptr};

// Calls the slot's callback; a throwing callback costs the message, never the caller.
void deliver(const LogSlot & slot, int level, const char * text) {
    if (slot.callback == &log_silent) return;
    try {
        slot.callback(level, text, slot.user_data);
    } catch (...) {
        std::fprintf(stderr, "sornak: log callback threw; message dropped: %s\n", text);
    }
}

}  // namespace

void log_silent(int, const char *, void *) {}

void set_log_callback(sornak_log_callback callback, void * user_data) {
    const LogSlot * slot = callback ? new LogSlot{callback, user_data} : nullptr;
    g_slot.store(slot, std::memory_order_release);
}

sornak_status log_load_error(const char * prefix, const char * format, ...) {
    char text[960];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The prefix shares log_message's 1,024-byte buffer: beside a full 959-byte text, a prefix of
    // up to 62 bytes still fits uncut.
    log_message(kLogError, "%s: %s", prefix, text);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

void log_message(int level, const char * format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    const LogSlot * slot = g_slot.load(std::memory_order_acquire);
    if (!slot) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    deliver(*slot, level, text);
}

void log_to_callback(int level, const char * text) {
    const LogSlot * slot = g_slot.load(std::memory_order_acquire);
    if (slot) deliver(*slot, level, text);
}

}  // namespace sornak
