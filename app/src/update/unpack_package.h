// Unpacking a gzip-compressed tar update package into a folder of its own.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace quorvel {

// Unpacks `archive` into `dest` (created when missing). Refuses, before writing it, an entry with
// an absolute path, a ".." component, a link that leads out of `dest`, or a special file; writes
// nothing through a link. Fails with a one-line reason; what was written stays for the caller.
Status unpack_package(const std::filesystem::path & archive, const std::filesystem::path & dest);

}  // namespace quorvel
