/*
 * Hands the engine's messages to the app's log, with engine_log_line choosing the wording and what
 * to drop.
 */
#include "engine/engine_log.h"

#include <cstdlib>
#include <format>
#include <mutex>

#include "util/log.h"

namespace quorvel {

std::optional<std::string> engine_log_line(sornak_bind::LogLevel level, std::string_view text, bool debug) {
    switch (level) {
        case sornak_bind::LogLevel::Info:
            return std::format("[sornak] {}", text);
        case sornak_bind::LogLevel::Warning:
            return std::format("[sornak] warning: {}", text);
        case sornak_bind::LogLevel::Error:
            return std::format("[sornak] error: {}", text);
        case sornak_bind::LogLevel::Debug:
            if (!debug) return std::nullopt;
            return std::format("[sornak] debug: {}", text);
    }
    // Reached only by a level value outside the four cases; such a line is kept, untagged by
    // severity.
    return std::format("[sornak] {}", text);
}

void route_engine_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char * env = std::getenv("QUORVEL_ENGINE_DEBUG");
        // Unset, empty, 0 and 01 all mean off, while 1 or yes means on.
        const bool debug = env && env[0] != '\0' && env[0] != '0';
        // `debug` is captured by value because the handler outlives this lambda's locals.
        const auto failed = sornak_bind::set_log_handler([debug](sornak_bind::LogLevel level, std::string_view text) {
            if (auto line = engine_log_line(level, text, debug)) log_line(*line);
        });
        // A returned value here means the handler was not installed.
        if (failed) log_line("[engine] engine messages stay on standard error: " + failed->display());
    });
}

}  // namespace quorvel
