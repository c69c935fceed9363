/*
 * Checks the labels and JSON shown for the speech engine, colour parsing, the event table, opening
 * a path through an outside program, and the choice of autostart folder. The helpers that only
 * turn input into an answer run over tables of input and expected result. The tests for open_path
 * and autostart_dir depend on the process environment instead, so they set it up with scoped
 * objects before making the call.
 */
#include "commands/status_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/events.h"
#include "commands/open_path.h"
#include "support/fake_opener.h"
#include "support/files.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;

// Matching is on the exact file name and is case-sensitive, so a capital P is enough to fall back
// to the bare name. "/models/" has an empty file name and \xff is not valid UTF-8; both give
// "unknown".
TEST(ModelLabelTest, ByFileName) {
    const struct {
        fs::path file;
        std::string label;
    } cases[] = {
        {"/models/parakeet-tdt-0.6b-v3-Q8_0.gguf", "Parakeet v3, large size (740 MB)"},
        {"/models/parakeet-tdt-0.6b-v3-Q4_K_M.gguf", "Parakeet v3, standard size (485 MB)"},
        {"/models/Parakeet-tdt-0.6b-v3-Q4_K_M.gguf", "Parakeet-tdt-0.6b-v3-Q4_K_M.gguf"},
        {"/models/ggml-base.en.bin", "Whisper (ggml-base.en.bin)"},
        {"ggml", "ggml"},
        {"/models/mine.gguf", "mine.gguf"},
        {"/models/", "unknown"},
        {"", "unknown"},
        {"/models/bad\xff.gguf", "unknown"},
    };
    for (const auto & c : cases) EXPECT_EQ(model_label(c.file), c.label) << c.file;
}

// The models folder travels only with a failure, and only when there is one.
TEST(EngineStatusTest, ModelsFolderWithAFailure) {
    const fs::path folder = "/home/ada/.local/share/Quorvel/models";
    EngineState engine;
    DownloadProgress download;
    // The folder is passed in here too, yet it stays out of the JSON because there is no load
    // error. Comparing the dumped text also pins the key order.
    EXPECT_EQ(engine_status(engine, download, folder).dump(), R"({"hasEngine":false,"gpuCompiled":true})");
    ASSERT_TRUE(engine.load_error.set(std::string("The speech model is missing.")));
    EXPECT_EQ(engine_status(engine, download, folder).dump(),
              R"({"hasEngine":false,"error":"The speech model is missing.",)"
              R"("modelsFolder":"/home/ada/.local/share/Quorvel/models","gpuCompiled":true})");
    EXPECT_EQ(engine_status(engine, download, std::nullopt).dump(),
              R"({"hasEngine":false,"error":"The speech model is missing.","gpuCompiled":true})");
}

// Blanks are dropped at both ends but not after the hash. "#Ff8001" splits into ff, 80 and 01,
// giving 255, 128 and 1. "#+a0b0c" has the right length, so it catches a number parser that would
// accept a sign.
TEST(ParseRgbTest, SixHexDigitsAfterOneHash) {
    using Rgb = std::array<uint8_t, 3>;
    const struct {
        const char * text;
        std::optional<Rgb> rgb;
    } cases[] = {
        {"#000000", Rgb{0, 0, 0}},
        {"#Ff8001", Rgb{255, 128, 1}},
        {" \t#0a0B0c\n", Rgb{10, 11, 12}},
        {"0a0b0c", std::nullopt},
        {"##0a0b0c", std::nullopt},
        {"#0a0b0", std::nullopt},
        {"#0a0b0c0", std::nullopt},
        {"#0a0b0g", std::nullopt},
        {"#+a0b0c", std::nullopt},
        {"# 0a0b0c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto & c : cases) EXPECT_EQ(parse_rgb(c.text), c.rgb) << c.text;
}

TEST(EventIndexTest, TenEventsAndTheirWindows) {
    EXPECT_EQ(kEvents.size(), 10u);
    for (const auto & event : kEvents) {
        // Only these two names go to the bar alone; an event added to kEvents with a narrower
        // target has to be listed here as well.
        const bool bar_only = event.name == "bar-phase" || event.name == "bar-level";
        EXPECT_EQ(event_target(event.name), bar_only ? EventTarget::BarOnly : EventTarget::EveryWindow) << event.name;
    }
    EXPECT_EQ(event_target("hold-start"), std::nullopt);
}

TEST(OpenPathTest, PassesThePathAsOneArgumentWithoutAShell) {
    TempDir dir;
    const test::FakeOpener opener(dir.path());
    // A shell would split this at the blank and the semicolon and run touch, leaving a "pwned"
    // file in the current folder, which the last check looks for.
    const std::string tricky = dir.path().string() + "/a b; touch pwned $(id) `id`.json";
    ASSERT_TRUE(open_path(tricky).ok());
    EXPECT_EQ(opener.opened(), tricky + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(OpenPathTest, MissingOpenerIsReported) {
    TempDir dir;
    // The folder named here is never created, so the search for the opener finds nothing and the
    // system's "No such file" text must reach the caller.
    test::ScopedEnv path("PATH", (dir.path() / "empty").string());
    const Status status = open_path("/tmp/x");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "could not open /tmp/x: No such file or directory");
}

TEST(AutostartDirTest, FromXdgConfigHomeOrHome) {
    test::ScopedEnv home("HOME", "/home/u");
    {
        test::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(autostart_dir(), fs::path("/cfg/autostart"));
    }
    // An absent, empty or relative value counts as no value, and the folder then comes from HOME.
    for (const std::optional<std::string> & unusable :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative")}) {
        test::ScopedEnv config("XDG_CONFIG_HOME", unusable);
        EXPECT_EQ(autostart_dir(), fs::path("/home/u/.config/autostart"));
    }
}

}  // namespace
}  // namespace quorvel
