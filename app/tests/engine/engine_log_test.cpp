// The engine's lines in the app's log: their tags, and debug lines only when asked for.
#include "engine/engine_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/log.h"
#include "support/isolated.h"

namespace quorvel {
namespace {

using sornak_bind::LogLevel;

// Info lines carry the tag alone, the other levels add their name. The flag decides only whether a
// debug line exists at all: without it the result is nullopt, and an error line reads the same
// either way.
TEST(EngineLogTest, LinesByLevel) {
    const struct {
        LogLevel level;
        bool debug;
        std::optional<std::string> line;
    } cases[] = {
        {LogLevel::Info, false, "[sornak] parakeet: loaded"},
        {LogLevel::Warning, false, "[sornak] warning: parakeet: loaded"},
        {LogLevel::Error, false, "[sornak] error: parakeet: loaded"},
        {LogLevel::Debug, false, std::nullopt},
        {LogLevel::Debug, true, "[sornak] debug: parakeet: loaded"},
        {LogLevel::Error, true, "[sornak] error: parakeet: loaded"},
    };
    for (const auto & c : cases)
        EXPECT_EQ(engine_log_line(c.level, "parakeet: loaded", c.debug), c.line)
            << static_cast<int>(c.level) << (c.debug ? " debug" : "");
}

// The real engine sink, in a child process since the route holds for the whole process.
TEST(EngineLogTest, RoutesTheEngineSinkAndAsksTheEnvironmentOnce) {
    const std::string kept = "[sornak] warning: parakeet: kept\n";
    const std::string debug = "[sornak] debug: sched buffer 12 MB\n";
    // Unset, empty and "0" all mean no debug lines; "1" and "yes" turn them on.
    const struct {
        std::optional<std::string> env;
        std::string output;
    } cases[] = {
        {std::nullopt, kept}, {"", kept}, {"0", kept}, {"1", kept + debug}, {"yes", kept + debug},
    };
    for (const auto & c : cases) {
        const auto r = sornak::test::run_isolated({{"QUORVEL_ENGINE_DEBUG", c.env}}, [] {
            route_engine_log();
            // Removed between the two calls on purpose: the second call must keep the first
            // answer. If it read the environment again, the "1" and "yes" rows would lose their
            // debug line.
            unsetenv("QUORVEL_ENGINE_DEBUG");
            route_engine_log();
            // Sent through the engine's own logger, so the level and the formatted text have to
            // come through the installed sink.
            sornak::log_message(sornak::kLogWarning, "parakeet: %s", "kept");
            sornak::log_message(sornak::kLogDebug, "sched buffer %d MB", 12);
            return 0;
        });
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, c.output) << c.env.value_or("(unset)");
    }
}

}  // namespace
}  // namespace quorvel
