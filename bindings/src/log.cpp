/*
 * Routes the engine's log lines to one handler for the whole process. set_log_handler stores the
 * handler in the slot, then installs forward as the engine's callback, or no callback for an empty
 * handler. mute_log installs the engine's silent callback and then empties the slot.
 */
#include "sornak_bind/log.h"

#include <memory>
#include <mutex>
#include <utility>

#include "sornak.h"

namespace sornak_bind {
namespace {

struct HandlerSlot {
    std::mutex mutex;
    std::shared_ptr<const LogHandler> handler;
};

// Never destroyed: engine threads may still log while the process exits.
HandlerSlot & slot() {
    static auto * s = new HandlerSlot;
    return *s;
}

void forward(int level, const char * text, void *) {
    // The copy keeps the handler alive if another thread replaces it meanwhile. Calling it after
    // the lock is released lets a handler change the log handler itself without deadlock.
    std::shared_ptr<const LogHandler> handler;
    {
        std::lock_guard lock(slot().mutex);
        handler = slot().handler;
    }
    if (!handler) return;
    try {
        (*handler)(static_cast<LogLevel>(level), text ? std::string_view(text) : std::string_view());
    } catch (...) {
        // The engine is no place for the handler's exception; the line is lost.
    }
}

std::optional<Error> install(sornak_log_callback callback) {
    const sornak_status status = sornak_set_log_callback(callback, nullptr);
    if (status != SORNAK_STATUS_OK) return Error::from_status(status, "set log callback");
    return std::nullopt;
}

}  // namespace

std::optional<Error> set_log_handler(LogHandler handler) {
    auto shared = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
    const bool routed = shared != nullptr;
    {
        std::lock_guard lock(slot().mutex);
        slot().handler = std::move(shared);
    }
    return install(routed ? &forward : nullptr);
}

std::optional<Error> mute_log() {
    auto failed = install(&sornak_log_silent);
    // After a refusal the earlier callback may still be in use, so its handler stays.
    if (!failed) {
        std::lock_guard lock(slot().mutex);
        slot().handler.reset();
    }
    return failed;
}

}  // namespace sornak_bind
