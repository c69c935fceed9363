// Injection into a real GTK program under the desktop rig, checked against xclip's view of the
// clipboard. The no-XTEST cases run in a rig whose X server lacks the extension.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inject/inject_text.h"
#include "inject/probe.h"
#include "inject_x11_input.h"

extern char ** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;

const std::string kProbe(kProbeText);

x11::X11InputSystem & input() {
    static x11::X11InputSystem system;
    return system;
}

bool wait_until(const std::function<bool()> & done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string read_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "x11-inject-XXXXXX").string();
    return fs::path(mkdtemp(pattern.data()));
}

// The standard output of a shell command.
std::string run(const std::string & command) {
    std::string out;
    if (FILE * pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

std::string xclip_out(const std::string & target = "UTF8_STRING") {
    return run("xclip -o -selection clipboard -t '" + target + "' 2>/dev/null");
}

// Makes xclip the clipboard's owner, offering `data` as `target`.
void xclip_in(const std::string & data, const std::string & target) {
    fs::path file = scratch_dir() / "clip";
    std::ofstream(file, std::ios::binary) << data;
    ASSERT_EQ(std::system(
                  ("xclip -selection clipboard -t '" + target + "' -i " + file.string() + " >/dev/null 2>&1").c_str()),
              0);
    ASSERT_TRUE(wait_until([&] { return xclip_out(target) == data; })) << "xclip did not take the clipboard";
}

// The inject_target program, focused, and what its field holds.
class Target {
  public:
    explicit Target(bool lines = false) : dir_(scratch_dir()), out_(dir_ / "text") {
        std::string program = QUORVEL_INJECT_TARGET, out = out_.string(), flag = "--lines";
        std::vector<char *> argv{program.data(), out.data()};
        if (lines) argv.push_back(flag.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Target() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    bool focused() const {
        return pid_ > 0 && wait_until([&] { return fs::exists(out_.string() + ".ready"); });
    }
    std::string text() const { return read_file(out_); }
    // Stops the program and lets it go on: keys sent meanwhile wait in its queue.
    void pause() const { kill(pid_, SIGSTOP); }
    void resume() const { kill(pid_, SIGCONT); }
    // Waits until the field holds `expected`; what it holds then.
    std::string await_text(const std::string & expected) const {
        wait_until([&] { return text() == expected; }, std::chrono::seconds(10));
        return text();
    }

  private:
    fs::path dir_, out_;
    pid_t pid_ = -1;
};

void send_ctrl_v() { ASSERT_EQ(std::system("xte 'keydown Control_L' 'key v' 'keyup Control_L'"), 0); }

TEST(X11InjectTest, EachMethodDeliversTheProbeTextExactly) {
    for (InjectMethod method : kInjectMethods) {
        SCOPED_TRACE(inject_method_id(method));
        xclip_in("before", "UTF8_STRING");
        Target target;
        ASSERT_TRUE(target.focused());
        InjectReport report = inject_text(input(), method, kProbe);
        EXPECT_TRUE(report.ok) << report.error.value_or("");
        EXPECT_EQ(report.chars, 28u);
        if (method == InjectMethod::ClipboardOnly) {
            EXPECT_EQ(xclip_out(), kProbe);
            // The program's own offer reaches a GTK field the way a user's paste would.
            send_ctrl_v();
        }
        EXPECT_EQ(target.await_text(kProbe), kProbe);
        if (method == InjectMethod::ClipboardPaste) {
            EXPECT_EQ(xclip_out(), "before");
        }
    }
}

// The keycodes the keymap lacks characters for stay bound after a text: a window that handles its
// keys a second late (here a stopped one) still finds each one's character, and the next text
// reuses the same keycode instead of rebinding one.
TEST(X11InjectTest, ATargetThatReadsItsKeysLateStillGetsEveryCharacter) {
    // The probe's microphone emoji, which Xvfb's keymap lacks, as xmodmap names its keysym.
    const auto keycodes_typing_the_emoji = [] {
        std::istringstream table(run("xmodmap -pke"));
        std::vector<std::string> codes;
        for (std::string line; std::getline(table, line);)
            if (line.find(" U0001F3A4") != std::string::npos) codes.push_back(line.substr(0, line.find('=')));
        return codes;
    };
    for (InjectMethod method : {InjectMethod::TypeText, InjectMethod::TypeKeys}) {
        SCOPED_TRACE(inject_method_id(method));
        Target target;
        ASSERT_TRUE(target.focused());
        target.pause();
        InjectReport report = inject_text(input(), method, kProbe);
        EXPECT_TRUE(report.ok) << report.error.value_or("");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        target.resume();
        EXPECT_EQ(target.await_text(kProbe), kProbe);
        EXPECT_EQ(keycodes_typing_the_emoji().size(), 1u);
    }
}

// Keycode 8 is evdev's reserved code 0: Xwayland, which hands XTEST keys to the compositor over EI,
// passes a key on it on as nothing, so a missing character bound there would be lost.
TEST(X11InjectTest, MissingCharactersAreNeverBoundToTheReservedKeycode) {
    const auto keycode_8 = [] {
        std::istringstream table(run("xmodmap -pke"));
        for (std::string line; std::getline(table, line);)
            if (line.rfind("keycode   8 =", 0) == 0) return line;
        return std::string();
    };
    Target target;
    ASSERT_TRUE(target.focused());
    InjectReport report = inject_text(input(), InjectMethod::TypeText, kProbe);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(target.await_text(kProbe), kProbe);
    EXPECT_EQ(keycode_8(), "keycode   8 =");
}

TEST(X11InjectTest, ClipboardPastePutsBackAnImageWithEveryFormItOffered) {
    // The large one arrives from xclip in pieces (INCR).
    for (size_t size : {3000, 1500000}) {
        SCOPED_TRACE(size);
        std::string image("\x89PNG\r\n\x1a\n", 8);
        for (size_t i = 0; i < size; ++i) image.push_back(static_cast<char>((i * 37) % 256));
        xclip_in(image, "image/png");
        Target target;
        ASSERT_TRUE(target.focused());
        InjectReport report = inject_text(input(), InjectMethod::ClipboardPaste, kProbe);
        EXPECT_TRUE(report.ok) << report.error.value_or("");
        EXPECT_EQ(target.await_text(kProbe), kProbe);
        EXPECT_TRUE(xclip_out("image/png") == image) << "the image did not come back whole";
        EXPECT_NE(xclip_out("TARGETS").find("image/png"), std::string::npos);
        EXPECT_EQ(xclip_out(), "") << "an image-only clipboard gained a text";
    }
}

TEST(X11InjectTest, TypingWaitsForAHeldShiftToBeReleased) {
    Target target;
    ASSERT_TRUE(target.focused());
    ASSERT_EQ(std::system("xte 'keydown Shift_L'"), 0);
    auto pressed = std::chrono::steady_clock::now();
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        (void)!std::system("xte 'keyup Shift_L'");
    });
    InjectReport report = inject_text(input(), InjectMethod::TypeKeys, "abc");
    release.join();
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, std::chrono::milliseconds(400));
    // Typed while Shift was down, the letters would have come out in capitals.
    EXPECT_EQ(target.await_text("abc"), "abc");
}

TEST(X11InjectTest, ClipboardReadAndWriteGoThroughTheSelection) {
    xclip_in("from xclip ☕", "UTF8_STRING");
    auto read = clipboard_read(input());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, "from xclip ☕");
    ASSERT_TRUE(clipboard_write(input(), "written 日本").ok());
    EXPECT_EQ(xclip_out(), "written 日本");
    EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "written 日本");
    EXPECT_EQ(*clipboard_read(input()), "written 日本");
}

TEST(X11InjectTest, ProbeTypesALineByEachMethodAndReportsFourStepsAndDone) {
    struct Events : ProbeEvents {
        std::vector<std::pair<std::string, Json>> seen;
        void emit(std::string_view name, const Json & payload) override { seen.emplace_back(name, payload); }
    } events;
    xclip_in("before the probe", "UTF8_STRING");
    Target target(true);
    ASSERT_TRUE(target.focused());
    probe_worker(input(), events, 0);
    std::string lines;
    for (InjectMethod method : {InjectMethod::TypeText, InjectMethod::TypeKeys, InjectMethod::ClipboardPaste}) {
        lines += probe_step_text(method);
    }
    EXPECT_EQ(target.await_text(lines), lines);
    ASSERT_EQ(events.seen.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events.seen[i].first, "probe-step");
        EXPECT_EQ(events.seen[i].second["index"], i + 1);
        EXPECT_EQ(events.seen[i].second["report"]["ok"], true) << events.seen[i].second.dump();
    }
    EXPECT_EQ(events.seen[4].first, "probe-done");
    EXPECT_EQ(xclip_out(), probe_step_text(InjectMethod::ClipboardOnly));
}

TEST(NoXTestInjectTest, KeyboardMethodsReportKeyboardInitFailedAndClipboardOnlyWorks) {
    for (InjectMethod method : {InjectMethod::TypeText, InjectMethod::TypeKeys, InjectMethod::ClipboardPaste}) {
        SCOPED_TRACE(inject_method_id(method));
        xclip_in("kept", "UTF8_STRING");
        InjectReport report = inject_text(input(), method, kProbe);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.error, "keyboard init failed: the X server has no XTEST extension");
        EXPECT_EQ(report.chars, 28u);
        EXPECT_EQ(xclip_out(), "kept");
    }
    InjectReport report = inject_text(input(), InjectMethod::ClipboardOnly, kProbe);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(xclip_out(), kProbe);
}

}  // namespace
}  // namespace quorvel
