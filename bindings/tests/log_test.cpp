// Routing the engine's log through the bindings. The engine's log is process-wide, so each case
// runs in a child process of its own.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "sornak_bind/log.h"
#include "sornak_bind/model.h"
#include "support/isolated.h"

namespace sornak_bind {
namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

const std::string kMissing = "/nonexistent/sornak-bind-log-test.gguf";

// One line from a real entry point and one debug line, as a run writes them.
void log_both() {
    (void)Model::load(kMissing);
    sornak::log_message(sornak::kLogDebug, "debug %d", 4);
}

TEST(LogTest, HandlerReceivesEveryLevel) {
    const auto r = sornak::test::run_isolated({}, [] {
        Lines seen;
        if (set_log_handler([&](LogLevel level, std::string_view text) { seen.emplace_back(level, text); })) return 10;
        log_both();
        const Lines expected = {{LogLevel::Error, "sornak_model_load_file: file not found: " + kMissing},
                                {LogLevel::Debug, "debug 4"}};
        return seen == expected ? 0 : 11;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

TEST(LogTest, MutedEmptyAndThrowingHandlers) {
    const struct {
        const char * what;
        int setting;  // 0: mute; 1: a handler, then an empty one; 2: a throwing handler
        std::string output;
    } cases[] = {
        {"mute", 0, ""},
        {"empty handler gives standard error back", 1,
         "sornak_model_load_file: file not found: " + kMissing + "\ndebug 4\n"},
        {"throwing handler loses the line only", 2, ""},
    };
    for (const auto & c : cases) {
        const auto r = sornak::test::run_isolated({}, [&] {
            std::optional<Error> failed;
            if (c.setting == 0) failed = mute_log();
            if (c.setting == 1) {
                failed = set_log_handler([](LogLevel, std::string_view) {});
                if (!failed) failed = set_log_handler({});
            }
            int calls = 0;
            if (c.setting == 2) {
                failed = set_log_handler([&](LogLevel, std::string_view) {
                    ++calls;
                    throw std::runtime_error("handler");
                });
            }
            if (failed) return 10;
            log_both();
            return c.setting == 2 && calls != 2 ? 11 : 0;
        });
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.output, c.output) << c.what;
    }
}

}  // namespace
}  // namespace sornak_bind
