/*
 * Checks how the environment switches and the log function behave. The truthiness table runs in
 * the test process and sets and clears its own variable, while the other tests run a lambda in an
 * isolated child, so that environment and log callback changes stay there. A child reports back
 * through its exit code, which is the lambda's return value, and through its captured output,
 * which includes stderr.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/switches.h"
#include "support/isolated.h"

namespace sornak {
namespace {

TEST(EnvTruthyTest, Table) {
    struct Case {
        const char * value;  // null: unset
        bool on;
    };
    // Only the first character decides: "0yes" is off because it starts with 0, while " 0" is on
    // because it starts with a space.
    const std::vector<Case> cases = {{nullptr, false}, {"", false},   {"0", false},   {"00", false}, {"0yes", false},
                                     {"1", true},      {"yes", true}, {"true", true}, {"no", true},  {" 0", true}};
    for (const auto & c : cases) {
        if (c.value)
            setenv("SORNAK_TEST_TRUTHY", c.value, 1);
        else
            unsetenv("SORNAK_TEST_TRUTHY");
        EXPECT_EQ(env_truthy("SORNAK_TEST_TRUTHY"), c.on) << (c.value ? c.value : "(unset)");
    }
    unsetenv("SORNAK_TEST_TRUTHY");
}

TEST(EnvTruthyTest, FlashOverrides) {
    // The flags start different (a on, b off), so "untouched" is visible.
    enum Outcome { kUntouched = 2, kOn = 1, kOff = 0 };
    struct Case {
        std::optional<std::string> no_flash, force_flash;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, kUntouched},
        {"1", std::nullopt, kOff},
        {"0", std::nullopt, kUntouched},
        {std::nullopt, "1", kOn},
        {"1", "1", kOn},
        {"1", "0", kOff},
    };
    for (const auto & c : cases) {
        const auto r = test::run_isolated({{"SORNAK_NO_FLASH", c.no_flash}, {"SORNAK_FORCE_FLASH", c.force_flash}}, [] {
            bool a = true, b = false;
            apply_flash_env(&a, &b);
            // Equal flags mean that both were written, so their common value is the outcome; force
            // beats no-flash when both are "1".
            return a != b ? kUntouched : (a ? kOn : kOff);
        });
        EXPECT_EQ(r.exit_code, c.expected) << c.no_flash.value_or("-") << "/" << c.force_flash.value_or("-");
    }
}

TEST(LogTest, LongLinesAreCutAndStillEndWithANewline) {
    const auto r = test::run_isolated({}, [] {
        const std::string long_text(3000, 'x');
        log_message(kLogError, "%s", long_text.c_str());
        return 0;
    });
    // Of the 3000 characters 1023 survive, and the newline takes the last of the 1024 bytes. The
    // assertion stops here on a wrong size, since back() needs a non-empty string.
    ASSERT_EQ(r.output.size(), 1024u);
    EXPECT_EQ(r.output.back(), '\n');
    EXPECT_EQ(r.output.find_first_not_of('x'), 1023u);
}

TEST(LogTest, CallbackGetsLevelAndTextAndSilentDropsEverything) {
    const auto r = test::run_isolated({}, [] {
        std::vector<std::pair<int, std::string>> seen;
        set_log_callback(
            [](int level, const char * text, void * user) {
                static_cast<std::vector<std::pair<int, std::string>> *>(user)->emplace_back(level, text);
            },
            &seen);
        log_message(kLogWarning, "parakeet: %d frames", 12);
        set_log_callback(&log_silent, nullptr);
        log_message(kLogError, "dropped");
        set_log_callback(nullptr, nullptr);
        log_message(kLogInfo, "back to stderr");
        return (seen.size() == 1 && seen[0].first == kLogWarning && seen[0].second == "parakeet: 12 frames") ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code, 0);
    // Neither the warning sent to the callback nor the dropped error may show up here.
    EXPECT_EQ(r.output, "back to stderr\n");
}

TEST(LogTest, ThrowingCallbackIsContained) {
    const auto r = test::run_isolated({}, [] {
        // An int is not a std::exception, so only a catch-all handler can contain it.
        set_log_callback([](int, const char *, void *) { throw 42; }, nullptr);
        log_message(kLogError, "hello");
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "sornak: log callback threw; message dropped: hello\n");
}

}  // namespace
}  // namespace sornak
