// The public registration of a log callback: it receives what the entry points log, the silent
// function mutes the engine, and null gives the lines back to standard error.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sornak.h"
#include "support/isolated.h"

namespace sornak::test {
namespace {

using Lines = std::vector<std::pair<int, std::string>>;

void collect(int level, const char * text, void * user) { static_cast<Lines *>(user)->emplace_back(level, text); }

// Loads a file that does not exist, which logs one error line.
void load_missing() {
    sornak_model * model = nullptr;
    (void)sornak_model_load_file("/nonexistent/sornak-log-test.gguf", nullptr, &model);
}

TEST(LogApiTest, CallbackSilentAndBackToStandardError) {
    const std::string line = "sornak_model_load_file: file not found: /nonexistent/sornak-log-test.gguf";
    const struct {
        const char * what;
        int steps;  // 1: callback; 2: then silent; 3: then null again
        std::string output;
    } cases[] = {
        {"callback", 1, ""},
        {"silent after a callback", 2, ""},
        {"null restores standard error", 3, line + "\n"},
    };
    for (const auto & c : cases) {
        const auto r = run_isolated({}, [&] {
            Lines seen;
            if (sornak_set_log_callback(&collect, &seen) != SORNAK_STATUS_OK) return 10;
            load_missing();
            if (seen != Lines{{3, line}}) return 11;
            if (c.steps >= 2) {
                if (sornak_set_log_callback(&sornak_log_silent, nullptr) != SORNAK_STATUS_OK) return 12;
                load_missing();
            }
            if (c.steps >= 3) {
                if (sornak_set_log_callback(nullptr, nullptr) != SORNAK_STATUS_OK) return 13;
                load_missing();
            }
            return seen.size() == 1 ? 0 : 14;
        });
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.output, c.output) << c.what;
    }
}

TEST(LogApiTest, SilentFromTheStartWritesNothing) {
    const auto r = run_isolated({}, [] {
        sornak_log_silent(3, "ignored", nullptr);
        if (sornak_set_log_callback(&sornak_log_silent, nullptr) != SORNAK_STATUS_OK) return 1;
        load_missing();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace sornak::test
