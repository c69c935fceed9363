/*
 * Drives config_set from a JSON patch to its effects on the settings file and on a fake shell that
 * records events, hot-key registrations, stored hold keys and engine restarts. A patch is checked
 * key by key, saved only if it changes the file, and then announced with the merged settings. A
 * new hot key is registered before the save, so a later failure has to register the old one again.
 * Each test has its own temporary folder, but calls within one test build on the same file and
 * shell.
 */
#include "config/config_set.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_file.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;
using test::read_bytes;
using test::write_bytes;

// The member order matters: file_ is built from dir_ and env_ from file_, and members are
// initialised in the order they are declared. They are destroyed in reverse, so the folder
// outlives the rest.
class ConfigSetTest : public ::testing::Test {
  protected:
    TempDir dir_;
    fs::path file_ = dir_.path() / "config.json";
    test::ScopedEnv env_{"TAMSIK_CONFIG", file_.string()};
    test::FakeShell shell_;

    Result<AppConfig> set(const std::string & patch) { return config_set(shell_, AppConfig::parse(patch)); }
    // The marker keeps an absent file apart from an empty one, which would read as "".
    std::string file_text() const { return fs::exists(file_) ? read_bytes(file_) : "(missing)"; }
};

// Values that are not strings appear as "" in the hotkey and hold_keys messages, and only the
// first bad hold key is named. A boolean does not pass for a number. 4294967300 is 2^32 + 4, so
// the message would show 4 if the value were cut to 32 bits; 7999.5 must not be rounded up into
// the range.
TEST_F(ConfigSetTest, RefusedPatchesWriteAndSendNothing) {
    const std::string holds = R"(["fn", "right_option", "left_option", "right_command"])";
    const struct {
        const char * patch;
        std::string error;
    } cases[] = {
        {R"({"nope": 1})", "unknown setting 'nope'"},
        {R"({"samplerate": "16000"})", "'samplerate' must be the same type as its default (16000)"},
        {R"({"vocabulary": "GitHub"})", R"('vocabulary' must be the same type as its default (["GitHub","PyTorch"]))"},
        {R"({"replacements": []})",
         R"('replacements' must be the same type as its default ({"git hub":"GitHub","py torch":"PyTorch"}))"},
        {R"({"hud": null})", "'hud' must be the same type as its default (true)"},
        {R"({"hud_idle_hide_s": true})", "'hud_idle_hide_s' must be the same type as its default (8)"},
        {R"({"hotkey": 12})", R"(hotkey must be one of F1 to F24, not "")"},
        {R"({"hotkey": "f25"})", R"(hotkey must be one of F1 to F24, not "f25")"},
        {R"({"hotkey": "F 9\"\\\n"})", R"(hotkey must be one of F1 to F24, not "F 9\"\\\n")"},
        {R"({"hold_keys": ["fn", "Fn"]})", "'hold_keys' must be from " + holds + R"(, not "Fn")"},
        {R"({"hold_keys": [3, "x"]})", "'hold_keys' must be from " + holds + R"(, not "")"},
        {R"({"theme": "blue"})", R"('theme' must be one of ["tamsik", "linear-precision"])"},
        {R"({"scheme": "Dark"})", R"('scheme' must be one of ["system", "dark", "light"])"},
        // Rates the resampler cannot serve.
        {R"({"samplerate": 4})", "'samplerate' must be from 8000 to 192000, not 4"},
        {R"({"samplerate": 7999.5})", "'samplerate' must be from 8000 to 192000, not 7999.5"},
        {R"({"samplerate": 4294967300})", "'samplerate' must be from 8000 to 192000, not 4294967300"},
        {R"({"samplerate": -16000})", "'samplerate' must be from 8000 to 192000, not -16000"},
        // The patch's own order decides which failure is reported.
        {R"({"hud": false, "theme": "blue", "nope": 1})", R"('theme' must be one of ["tamsik", "linear-precision"])"},
    };
    for (const auto & c : cases) {
        const auto r = set(c.patch);
        ASSERT_FALSE(r.ok()) << c.patch;
        EXPECT_EQ(r.error(), c.error) << c.patch;
    }
    // Checked once after the loop because all rows share the fixture; a write by any one of them
    // would still show here.
    EXPECT_EQ(file_text(), "(missing)");
    EXPECT_TRUE(shell_.events.empty());
    EXPECT_TRUE(shell_.registrations.empty());
}

TEST_F(ConfigSetTest, AcceptedValues) {
    // Shows how loose the checks are: a fraction is fine where the default is a whole number, both
    // ends of the rate range are included, hold keys may repeat or be empty, history_max has no
    // lower limit, and the contents of app_profiles are not examined. The patches pile up in one
    // file, so only the keys of the current patch are compared.
    for (const char * patch : {R"({"samplerate": 16000.5})", R"({"samplerate": 8000})", R"({"samplerate": 192000})",
                               R"({"hold_keys": []})", R"({"hold_keys": ["fn", "fn", "right_command"]})",
                               R"({"history_max": -5})", R"({"app_profiles": {"code.exe": {"x": [1]}}})",
                               R"({"theme": "linear-precision", "scheme": "system"})", "{}"}) {
        const auto r = set(patch);
        ASSERT_TRUE(r.ok()) << patch << ": " << r.error();
        const AppConfig parsed = AppConfig::parse(patch);
        for (const auto & [k, v] : parsed.items()) EXPECT_EQ((*r)[k], v) << patch;
    }
}

TEST_F(ConfigSetTest, WritesPrettyAsciiFileAndApplies) {
    const auto r = set(R"({"hud": false, "hold_keys": ["fn"]})");
    ASSERT_TRUE(r.ok()) << r.error();
    // The file holds only what was patched, without the defaults and without a final newline.
    EXPECT_EQ(file_text(), "{\n  \"hud\": false,\n  \"hold_keys\": [\n    \"fn\"\n  ]\n}");
    AppConfig expected = default_config();
    expected["hud"] = false;
    expected["hold_keys"] = {"fn"};
    // The answer is the full merged configuration, and the event carries the same text, so
    // listeners need not read the file again.
    EXPECT_EQ(r->dump(), expected.dump());
    ASSERT_EQ(shell_.events.size(), 1u);
    EXPECT_EQ(shell_.events[0].first, "config-changed");
    EXPECT_EQ(shell_.events[0].second.dump(), expected.dump());
    EXPECT_EQ(shell_.stored_hold_keys, std::vector<std::vector<std::string>>{{"fn"}});
    EXPECT_EQ(shell_.engine_restarts, 0);

    // Non-ASCII text becomes \u escapes of UTF-16 units and reads back as the same text; a new
    // key is appended after the entries already in the file.
    const std::string text = "caf\xc3\xa9 \xf0\x9f\x8e\xa4\x01\x7f";
    // The microphone sign is U+1F3A4. Less 0x10000 that is 0xF3A4, whose upper bits 0x3C give d83c
    // and whose lower ten bits 0x3A4 give dfa4. The control bytes 01 and 7f are escaped too.
    ASSERT_TRUE(config_set(shell_, AppConfig{{"language", text}}).ok());
    EXPECT_EQ(file_text(),
              "{\n  \"hud\": false,\n  \"hold_keys\": [\n    \"fn\"\n  ],\n"
              "  \"language\": \"caf\\u00e9 \\ud83c\\udfa4\\u0001\\u007f\"\n}");
    EXPECT_EQ(config_snapshot()["language"], text);
}

TEST_F(ConfigSetTest, UnchangedPatchDoesNotTouchTheFile) {
    // Hand-written layout: any rewrite would show.
    const std::string hand = R"({"hud":false,"samplerate":16000,"mine":{"b":1,"a":[2]}})";
    write_bytes(file_, hand);
    // The second patch names its keys in another order than the file, and the third names none;
    // neither counts as a change.
    for (const char * patch : {R"({"hud": false})", R"({"samplerate": 16000, "hud": false})", "{}"}) {
        // Without this the events of earlier patches would add up and the count of one below would
        // fail.
        shell_.events.clear();
        const auto r = set(patch);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(file_text(), hand) << patch;
        ASSERT_EQ(shell_.events.size(), 1u) << patch;  // config-changed is sent all the same
        EXPECT_EQ(shell_.events[0].second.dump(), r->dump());
        EXPECT_EQ((*r)["mine"]["a"][0], 2);
    }
    // The temporary name used for saving must not be left behind either.
    EXPECT_FALSE(fs::exists(dir_.path() / "config.json.tmp"));
}

TEST_F(ConfigSetTest, ChangeRulesOnTheFileObject) {
    // 16000.0 is a different value from 16000; a default value the file lacks is written; keys
    // outside the settings are kept where they are and appended after the defaults when merged.
    write_bytes(file_, R"({"zzz": [1], "samplerate": 16000.0, "hud": true})");
    // Only samplerate and theme differ from the file, but the whole object is laid out afresh, so
    // "zzz" spreads over several lines while keeping its place.
    const auto r = set(R"({"samplerate": 16000, "theme": "tamsik", "hud": true})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(file_text(),
              "{\n  \"zzz\": [\n    1\n  ],\n  \"samplerate\": 16000,\n  \"hud\": true,\n  \"theme\": \"tamsik\"\n}");
    // The merged answer starts with the first default even though the file starts with "zzz".
    EXPECT_EQ(r->items().begin().key(), "model");
    EXPECT_EQ(std::prev(r->end()).key(), "zzz");
    // The extra key cannot be set through the command.
    EXPECT_EQ(set(R"({"zzz": [2]})").error(), "unknown setting 'zzz'");
}

TEST_F(ConfigSetTest, BrokenFileIsNeverReplaced) {
    // One file is cut short, one is valid JSON but no object, and one has a lone lead byte \xc3,
    // which is not valid UTF-8.
    for (const std::string & broken :
         {std::string("{\"hud\": tru"), std::string("[]"), std::string("{\"a\":\"\xc3\"}")}) {
        write_bytes(file_, broken);
        const auto r = set(R"({"hud": false})");
        ASSERT_FALSE(r.ok());
        // The command passes on the loader's own message. Treating an unreadable file as empty
        // would let the next save wipe out the user's text.
        EXPECT_EQ(r.error(), load_config_file(file_).error());
        EXPECT_EQ(file_text(), broken);
    }
    EXPECT_TRUE(shell_.events.empty());
}

TEST_F(ConfigSetTest, FailedSaveKeepsFileAndRestoresHotkey) {
    write_bytes(file_, R"({"hud": true})");
    // Saving goes through this temporary name, so a folder sitting there makes the write fail
    // before config.json is touched.
    fs::create_directory(dir_.path() / "config.json.tmp");
    const auto r = set(R"({"hotkey": "f10", "hud": false})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "could not save " + file_.string() + ": Is a directory");
    EXPECT_EQ(file_text(), R"({"hud": true})");
    // F10 was registered before the save was tried; when the save failed, F9 was registered again.
    EXPECT_EQ(shell_.registrations, (std::vector<FunctionKey>{{10}, {9}}));
    EXPECT_TRUE(shell_.events.empty());
}

// The hot key is the one step with an outside effect before the save, so each way of failing is
// checked by the list of registrations it leaves.
TEST_F(ConfigSetTest, HotkeySwapAndRollback) {
    // A later check fails: the key in use before is registered again, nothing is written.
    auto r = set(R"({"hotkey": "f10", "theme": "blue"})");
    EXPECT_EQ(r.error(), R"('theme' must be one of ["tamsik", "linear-precision"])");
    // "hotkey" comes first in the patch, so F10 is already registered when "theme" is refused; the
    // list shows 10 and then 9 for the way back.
    EXPECT_EQ(shell_.registrations, (std::vector<FunctionKey>{{10}, {9}}));
    EXPECT_EQ(shell_.hotkey, FunctionKey{9});
    EXPECT_EQ(file_text(), "(missing)");

    // The new key is held by another app: the command fails with the shell's text.
    shell_.registrations.clear();
    shell_.taken = {{11}};
    r = set(R"({"hotkey": "f11"})");
    EXPECT_EQ(r.error(), "hotkey F11 is in use by another app (already registered)");
    // One entry only: when the new key is refused there is no second registration to restore the
    // old one.
    EXPECT_EQ(shell_.registrations, std::vector<FunctionKey>{{11}});

    // A broken hot-key lock stops the command before anything is registered.
    shell_.registrations.clear();
    shell_.hotkey_lock_broken = true;
    // The error comes back unchanged, and the empty list below shows that the lock is consulted
    // before any registration.
    EXPECT_EQ(set(R"({"hotkey": "f12"})").error(), kPoisonedLock);
    EXPECT_TRUE(shell_.registrations.empty());
    shell_.hotkey_lock_broken = false;

    // Success: the value is stored as given; the parsed key is registered.
    r = set(R"({"hotkey": " F12 "})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(shell_.registrations, std::vector<FunctionKey>{{12}});
    EXPECT_EQ(config_snapshot()["hotkey"], " F12 ");
}

TEST_F(ConfigSetTest, DeviceOrModelRestartsEngineEvenUnchanged) {
    ASSERT_TRUE(set(R"({"device": "auto"})").ok());
    EXPECT_EQ(file_text(), "{\n  \"device\": \"auto\"\n}");
    ASSERT_TRUE(set(R"({"device": "auto"})").ok());
    ASSERT_TRUE(set(R"({"model": "small", "hud": true})").ok());
    // Two patches name "device" and one names "model", which makes three. Naming the key is what
    // counts: the second patch repeats the stored value and still restarts the engine.
    EXPECT_EQ(shell_.engine_restarts, 3);
    ASSERT_TRUE(set(R"({"hud": true})").ok());
    EXPECT_EQ(shell_.engine_restarts, 3);
    // Hold keys are handed to the shell only when a patch names them, and none did here.
    EXPECT_TRUE(shell_.stored_hold_keys.empty());
}

}  // namespace
}  // namespace quorvel
