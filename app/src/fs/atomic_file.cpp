#include "fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <format>

#include "util/text_file.h"
#include "util/write_all.h"

namespace quorvel {

std::filesystem::path atomic_temp_path(const std::filesystem::path & path) {
    std::filesystem::path tmp = path;
    tmp.replace_extension("json.tmp");
    return tmp;
}

Status save_file_atomic(const std::filesystem::path & path, std::string_view contents) {
    return detail::save_file_atomic(path, contents, nullptr);
}

Status save_private_file_atomic(const std::filesystem::path & path, std::string_view contents) {
    return detail::save_file_atomic(path, contents, nullptr, 0600);
}

Status save_readable_file_atomic(const std::filesystem::path & path, std::string_view contents) {
    return detail::save_file_atomic(path, contents, nullptr, 0644);
}

namespace detail {
namespace {

// Runs one step: the injected error if there is one, else the step itself (which answers
// whether it worked and leaves errno set when it did not).
template <class Step>
int run_step(const SaveFault & fault, SaveStep which, Step && step) {
    if (fault) {
        if (const int err = fault(which)) return err;
    }
    return step() ? 0 : errno;
}

bool sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Filesystems that cannot sync a folder answer EINVAL; there is nothing more to do on those.
bool sync_folder(const std::filesystem::path & path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = sync_file(fd) || errno == EINVAL;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return synced;
}

}  // namespace

Status save_file_atomic(const std::filesystem::path & path, std::string_view contents, const SaveFault & fault,
                        mode_t mode) {
    const std::filesystem::path tmp = atomic_temp_path(path);
    int fd = -1;
    int err = run_step(fault, SaveStep::kOpen, [&] {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        // A temporary left by an earlier failed save keeps its own bits: narrow them before writing.
        return fd >= 0 && (mode == 0666 || ::fchmod(fd, mode) == 0);
    });
    if (err == 0) err = run_step(fault, SaveStep::kWrite, [&] { return write_all(fd, contents); });
    if (err == 0) err = run_step(fault, SaveStep::kSync, [&] { return sync_file(fd); });
    if (fd >= 0) {
        // The descriptor is released even when an earlier step failed.
        const int injected = fault ? fault(SaveStep::kClose) : 0;
        const int close_err = ::close(fd) == 0 ? 0 : errno;
        if (err == 0) err = injected ? injected : close_err;
    }
    if (err == 0) err = run_step(fault, SaveStep::kRename, [&] { return std::rename(tmp.c_str(), path.c_str()) == 0; });
    if (err != 0) ::unlink(tmp.c_str());
    // The rename lives in the folder: until the folder reaches the disk, a power cut can undo it.
    if (err == 0) err = run_step(fault, SaveStep::kSyncFolder, [&] { return sync_folder(path); });
    if (err == 0) return {};
    return Error{std::format("could not save {}: {}", display_path(path), system_error_text(err))};
}

}  // namespace detail
}  // namespace quorvel
