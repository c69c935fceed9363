// The desktop entry as a desktop reads it: GLib's own desktop-entry reader starts exactly the
// program named, whatever its path holds, and the entry is placed only where it is the program's.
#include "desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/numpy_ref.h"
#include "support/files.h"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;
using test::read_bytes;
using test::write_bytes;

// A program at `path` that leaves `path`.ran behind when it runs.
void write_program(const fs::path & path) {
    write_bytes(path, "#!/bin/sh\necho ran > \"$0.ran\"\n");
    fs::permissions(path, fs::perms::owner_all);
}

bool launched(const fs::path & entry) {
    GDesktopAppInfo * info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) return false;
    GError * error = nullptr;
    const bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_object_unref(info);
    return ok;
}

TEST(DesktopEntryTest, ADesktopStartsExactlyTheProgramNamed) {
    // What a shell, the Exec quoting or the string escapes would read otherwise.
    const char * names[] = {
        "plain",       "with space",       "quote\"d",  "single'quote", "dollar$HOME", "back\\slash",
        "tick`id`",    "semi;colon&amp|x", "new\nline", "tab\there",    "star*?[x]",   "caf\xc3\xa9 \xe6\x97\xa5",
        "tilde~#hash", "<angle>(paren)",
    };
    for (const char * name : names) {
        TempDir dir;
        const fs::path program = dir.path() / name;
        write_program(program);
        const fs::path entry = dir.path() / "entry.desktop";
        write_bytes(entry, desktop_entry_text(program));
        ASSERT_TRUE(launched(entry)) << name;
        const fs::path ran = program.string() + ".ran";
        for (int i = 0; i < 500 && !fs::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(ran)) << "not started: " << name;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
            << "something else ran: " << name;
    }
}

TEST(DesktopEntryTest, PlacedOnlyWhereItIsTheProgramsOwn) {
    const fs::path exe = "/opt/quorvel/bin/quorvel";
    const struct {
        const char * name;
        const char * existing;  // the user's entry before, if any
        bool installed;         // a system folder holds the entry
        bool written;
    } cases[] = {
        {"none yet", nullptr, false, true},
        {"the program's own, for another path", "own", false, true},
        {"one the user made", "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n", false, false},
        {"installed", nullptr, true, false},
    };
    for (const auto & c : cases) {
        TempDir home, system;
        const fs::path entry = desktop_entry_path(home.path(), "com.example.app");
        EXPECT_EQ(entry, home.path() / "applications" / "com.example.app.desktop");
        std::string before;
        if (c.existing) {
            before = std::string(c.existing) == "own" ? desktop_entry_text("/elsewhere/quorvel") : c.existing;
            fs::create_directories(entry.parent_path());
            write_bytes(entry, before);
        }
        if (c.installed) {
            fs::create_directories(system.path() / "applications");
            write_bytes(system.path() / "applications" / "com.example.app.desktop", "installed");
        }
        const mode_t old_mask = ::umask(0);
        const Status placed =
            place_desktop_entry(home.path(), "/nonexistent:" + system.path().string(), "com.example.app", exe);
        ::umask(old_mask);
        ASSERT_TRUE(placed.ok()) << c.name << ": " << placed.error();
        if (c.written) {
            EXPECT_EQ(read_bytes(entry), desktop_entry_text(exe)) << c.name;
            EXPECT_EQ(fs::status(entry).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
                << c.name;
        } else if (c.existing) {
            EXPECT_EQ(read_bytes(entry), before) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(entry)) << c.name;
        }
    }
}

// An entry is UTF-8 text, and GLib's reader finds no program whose path holds a "%" (it looks the
// program up before undoing the field-code escape).
TEST(DesktopEntryTest, APathNoEntryCanNameIsRefused) {
    const struct {
        const char * path;
        const char * error;
    } cases[] = {
        {"/opt/q\xff/quorvel", "the program's path /opt/q\xff/quorvel is not UTF-8"},
        {"/opt/100%/quorvel", "the program's path /opt/100%/quorvel holds a \"%\", which no desktop entry can name"},
    };
    for (const auto & c : cases) {
        TempDir home;
        const Status placed = place_desktop_entry(home.path(), "/nonexistent", "com.example.app", c.path);
        ASSERT_FALSE(placed.ok()) << c.path;
        EXPECT_EQ(placed.error(), c.error);
        EXPECT_FALSE(fs::exists(home.path() / "applications")) << c.path;
    }
}

}  // namespace
}  // namespace quorvel::session
