/*
 * Replaces the desktop's opener with a generated shell script and reads back what it was given.
 * The script runs in another process, so the record file's appearance is the only signal that it
 * finished.
 */
#include "support/fake_opener.h"

#include <chrono>
#include <thread>

namespace quorvel::test {

namespace fs = std::filesystem;

FakeOpener::FakeOpener(const fs::path & dir) : bin_(dir / "bin"), record_(dir / "opened") {
    fs::create_directories(bin_);
    // Written aside and moved into place, so a reader never sees half the arguments.
    const std::string part = record_.string() + ".part";
    // mv needs its full path because PATH will hold nothing but this folder. The paths sit in
    // single quotes, so `dir` must not contain one.
    write_bytes(bin_ / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + part +
                                       "'; done\n/bin/mv '" + part + "' '" + record_.string() + "'\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    path_.emplace("PATH", bin_.string());
}

std::string FakeOpener::opened() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A record left by an earlier start ends the wait immediately.
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(record_) ? read_bytes(record_) : "(nothing opened)";
}

}  // namespace quorvel::test
