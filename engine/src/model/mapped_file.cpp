/*
 * Maps a model file read-only and gives back the memory of mapped weights on request. A MappedFile
 * holds either a mapping and its length or null and 0; map drops the earlier mapping first and
 * sets the two fields only after every step has succeeded. WeightStorage::evict then works tensor
 * by tensor on data that lies in a mapping.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "model/weights.h"

namespace sornak {
namespace {

// A power of two well above the page size, so each piece starts on a page boundary, as
// posix_madvise requires. A file of 2.5 GiB is advised in pieces of 1, 1 and 0.5 GiB.
constexpr size_t kReadAheadPiece = size_t{1} << 30;

void set_reason(std::string * reason, const char * what, int error) {
    if (!reason) return;
    *reason = what;
    const char * text = error ? std::strerror(error) : nullptr;
    if (text && *text) *reason = *reason + ": " + text;
}

}  // namespace

bool MappedFile::map(const char * path, std::string * reason) {
    unmap();
    const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        // A null path never reaches open, so errno would be stale; EINVAL stands in.
        set_reason(reason, "open failed", path ? errno : EINVAL);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Recorded before close, which may overwrite errno.
        set_reason(reason, "fstat failed", errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 1) {
        set_reason(reason, "not a non-empty regular file", 0);
        ::close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void * p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        set_reason(reason, "mmap failed", errno);
        ::close(fd);
        return false;
    }
    // Read-ahead is only advice; its failure changes nothing.
    for (size_t off = 0; off < size; off += kReadAheadPiece)
        ::posix_madvise(static_cast<char *>(p) + off, std::min(kReadAheadPiece, size - off), POSIX_MADV_WILLNEED);
    ::close(fd);
    // The mapping outlives the closed descriptor.
    addr = p;
    length = size;
    return true;
}

void MappedFile::unmap() {
    if (addr) ::munmap(addr, length);
    addr = nullptr;
    length = 0;
}

void WeightStorage::evict(const ggml_tensor * t) const {
    if (!is_mapped(t) || !t->data) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(t->data);
    // Rounds inwards, so that pages shared with neighbouring tensors stay. With 4096-byte pages,
    // data from 5000 to 15000 gives 8192 to 12288, a single page; a tensor covering no whole page
    // drops nothing.
    const uintptr_t first = (begin + page - 1) / page * page, last = (begin + ggml_nbytes(t)) / page * page;
    // Advice only: a failure leaves the pages resident.
    if (last > first) ::madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

}  // namespace sornak
