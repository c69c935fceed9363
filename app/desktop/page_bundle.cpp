/*
 * Finds a page in the compiled-in table by its exact path, unpacks it with one Brotli call and
 * pairs it with the MIME type of its extension. The body is allocated at the recorded size before
 * decoding, so the table's sizes must match its data. An unknown path and a failed unpacking both
 * give an empty optional.
 */
#include "page_bundle.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quorvel {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMimeTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".wav", "audio/wav"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    // Only the last segment is searched for a dot: "v1.2/LICENSE" has no extension, while
    // "lib/app.min.js" gives ".js".
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = name.substr(dot);
        for (const auto & [suffix, type] : kMimeTypes) {
            // The match is case-sensitive, so ".PNG" falls through to the octet-stream answer.
            if (ext == suffix) return type;
        }
    }
    // Licence files and other plain notes carry no extension.
    if (dot == std::string_view::npos) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::optional<BundledPage> find_page(std::string_view path) {
    // Drops a single slash: "//hub.html" becomes "/hub.html".
    if (path.starts_with('/')) path.remove_prefix(1);
    const auto entries = bundle_entries();
    const auto it = std::ranges::find(entries, path, &BundleEntry::path);
    if (it == entries.end()) return std::nullopt;

    BundledPage page{std::string(it->size, '\0'), mime_type_for(path)};
    // Goes in as the buffer's capacity and comes out as the number of bytes written.
    size_t size = page.body.size();
    const auto result = BrotliDecoderDecompress(it->compressed.size(), it->compressed.data(), &size,
                                                reinterpret_cast<uint8_t *>(page.body.data()));
    // The build wrote both the data and its size; a mismatch is a broken build, not a missing page.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != it->size) return std::nullopt;
    return page;
}

}  // namespace quorvel
