// The pages compiled into the program: each file of the page folder, Brotli-compressed at build
// time and unpacked when a window asks for it. Nothing is read from disk at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

struct BundleEntry {
    std::string_view path;  // relative to the page folder, "/"-separated
    std::span<const unsigned char> compressed;
    size_t size;  // unpacked
};

// Every bundled file, ordered by path (generated at build time).
std::span<const BundleEntry> bundle_entries();

struct BundledPage {
    std::string body;
    std::string_view mime_type;
};

// The unpacked file at `path` (a leading "/" is allowed); nothing for a path not in the bundle.
std::optional<BundledPage> find_page(std::string_view path);

// The MIME type the file's extension names; "application/octet-stream" for any other.
std::string_view mime_type_for(std::string_view path);

}  // namespace quorvel
