/*
 * Drives command line tools (python3, base64, minisign) to make archives and signatures for update
 * tests. Commands go through the shell, and a nonzero exit status becomes an exception, so a
 * missing tool ends the test instead of giving empty data.
 */
#include "support/update_packages.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/files.h"

#ifndef QUORVEL_APP_TEST_PYTHON_DIR
#error "the update package helpers need QUORVEL_APP_TEST_PYTHON_DIR"
#endif

namespace quorvel::test {
namespace fs = std::filesystem;
namespace {

void run(const std::string & command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Keeps spaces in a path together; the path itself must not contain a single quote.
std::string quoted(const fs::path & path) { return "'" + path.string() + "'"; }

std::string output_of(const std::string & command) {
    FILE * pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // pclose waits for the command and gives its status, so output of a failed command is
    // discarded.
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

void make_package(const fs::path & out, const nlohmann::json & entries) {
    // The listing sits beside the archive, "a.tar.gz" giving "a.tar.gz.json", and is fed to the
    // script on standard input.
    const fs::path listing = out.string() + ".json";
    write_bytes(listing, entries.dump());
    run("python3 " + quoted(fs::path(QUORVEL_APP_TEST_PYTHON_DIR) / "make_package.py") + " " + quoted(out) + " < " +
        quoted(listing));
    fs::remove(listing);
}

// -w0 turns off line wrapping, so the result is one line.
std::string base64_of_file(const fs::path & path) { return output_of("base64 -w0 " + quoted(path)); }

MinisignKeys::MinisignKeys() {
    // -W makes a key without a password, so neither this nor signing stops at a prompt.
    run("minisign -G -W -p " + quoted(dir_.path() / "key.pub") + " -s " + quoted(dir_.path() / "key.sec") +
        " > /dev/null");
}

std::string MinisignKeys::pubkey() const { return base64_of_file(dir_.path() / "key.pub"); }

std::string MinisignKeys::key_line() const {
    const std::string text = read_bytes(dir_.path() / "key.pub");
    // Takes the text between the first and second newline: "comment\nKEY\n" gives "KEY".
    const size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

std::string MinisignKeys::sign(const fs::path & file, bool legacy, const std::string & trusted_comment) const {
    // Each signing reuses this file, which is fine because the content is returned as a string
    // before the next one.
    const fs::path sig = dir_.path() / "last.minisig";
    run("minisign -S -s " + quoted(dir_.path() / "key.sec") + (legacy ? " -l" : "") + " -m " + quoted(file) + " -x " +
        quoted(sig) + " -t '" + trusted_comment + "' > /dev/null");
    return base64_of_file(sig);
}

}  // namespace quorvel::test
