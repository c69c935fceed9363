/*
 * Gives the network tests a local HTTPS server, run as a Python child process, along with a
 * capture of stderr and a reference digest. The tests steer the server through files in a
 * temporary folder: serve and serve_files write the content and control.json, and requests reads
 * the log back. The constructor returns once the server has announced its port, so URLs can be
 * used right away.
 */
#include "https_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/files.h"

namespace quorvel::test {
namespace fs = std::filesystem;

HttpsServer::HttpsServer() {
    // The child's standard output goes into this pipe, by which the parent learns the port.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script = QUORVEL_NET_TEST_SERVER;
    const std::string folder = dir_.path().string();
    const std::string errors = (dir_.path() / "server.err").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // The server's own messages go to a file in its folder; if that cannot be opened, they
        // stay on the inherited stderr.
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::close(out[0]);
        ::execlp("python3", "python3", script.c_str(), folder.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Waits for the first line, which holds the port. The parent has closed its write end by now,
    // so a child that dies early ends the loop instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // No output at all, as when python3 cannot be started, becomes port 0 and is handled as a
    // failed start.
    port_ = line.empty() ? 0 : std::stoi(line);
    // The destructor does not run when a constructor throws, so the child is ended and reaped
    // here.
    if (port_ <= 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the test server did not start");
    }
}

// Waiting after the signal leaves no zombie and makes sure the server has ended before the
// members, its folder among them, are destroyed.
HttpsServer::~HttpsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string HttpsServer::url() const { return url_of("/model.gguf"); }

std::string HttpsServer::url_of(const std::string & path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// The content is written before the control file that names it. Emptying the log makes requests
// report just what arrives after this call.
void HttpsServer::serve(const std::string & content, const nlohmann::json & plan) {
    const fs::path file = dir_.path() / "content.bin";
    write_bytes(file, content);
    write_bytes(dir_.path() / "control.json", nlohmann::json{{"content", file.string()}, {"plan", plan}}.dump());
    write_bytes(dir_.path() / "requests.log", "");
}

// Maps each URL path to a file of its own. The files are numbered because URL paths contain
// slashes.
void HttpsServer::serve_files(const std::map<std::string, std::string> & files, const nlohmann::json & plan) {
    nlohmann::json paths = nlohmann::json::object();
    int index = 0;
    for (const auto & [path, content] : files) {
        const fs::path file = dir_.path() / ("file" + std::to_string(index++) + ".bin");
        write_bytes(file, content);
        paths[path] = file.string();
    }
    // The first path in sorted order also supplies the plain "content" entry, so files must hold
    // at least one element.
    write_bytes(dir_.path() / "control.json",
                nlohmann::json{{"content", paths.begin().value()}, {"files", paths}, {"plan", plan}}.dump());
    write_bytes(dir_.path() / "requests.log", "");
}

std::vector<std::string> HttpsServer::requests() const {
    std::ifstream in(dir_.path() / "requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Flushing first sends text that is already buffered to the old target. The duplicate in saved_
// keeps that target open for the destructor.
StderrCapture::StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open((dir_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

// Flushes while the file is still in place, so that late output lands in the capture and not on
// the restored stderr.
StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

std::vector<std::string> StderrCapture::lines() const {
    std::ifstream in(dir_.path() / "stderr");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string reference_sha256(const fs::path & path) {
    const std::string command =
        "python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' '" +
        path.string() + "'";
    FILE * pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    // Room for the 64 digits, the line break and the closing null.
    char buffer[128] = {};
    const bool got = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    ::pclose(pipe);
    std::string digest = got ? buffer : "";
    while (!digest.empty() && digest.back() == '\n') digest.pop_back();
    // A Python that is missing or cannot read the file prints no digest, so the length check
    // catches both.
    if (digest.size() != 64) throw std::runtime_error("no reference digest for " + path.string());
    return digest;
}

}  // namespace quorvel::test
