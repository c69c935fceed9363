/*
 * Streams a gzip-compressed tar through libarchive, from a reader to a disk writer, one entry at a
 * time. Each entry's path and link target are checked as text and its path is moved under the
 * destination before its header is written, so a refused entry creates nothing. Entries written
 * before a failure are left in place.
 */
#include "update/unpack_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "util/text_file.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// Freeing a handle also closes it, so each early return in unpack_package releases the reader and
// the writer.
struct ReadFree {
    void operator()(archive * a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive * a) const { archive_write_free(a); }
};

std::string archive_text(archive * a) {
    const char * text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// The entry's path inside the package without "./" steps; nothing when it is absolute or climbs.
std::optional<fs::path> inside_path(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path path;
    // "./bin//app" gives bin/app and "./" gives an empty path, which stands for the root. "a/../b"
    // is refused even though it would end up inside.
    for (const auto & part : fs::path(name)) {
        if (part == "..") return std::nullopt;
        if (part == "." || part.empty()) continue;
        path /= part;
    }
    return path;
}

// A link's target stays inside when it is relative and its leading ".." steps climb no higher than
// the package's root; ".." after a named step could climb out through another link and is refused.
bool link_stays_inside(const fs::path & link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // The number of folders between the package's root and the link. For bin/app it is 1, so
    // "../lib/x" is accepted at depth 0 and "../../x" is refused at -1.
    long depth = std::distance(link.begin(), link.end()) - 1;
    bool named = false;
    for (const auto & part : fs::path(target)) {
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (named || --depth < 0) return false;
        } else {
            named = true;
        }
    }
    return true;
}

std::string refused(std::string_view name, std::string_view why) {
    return "the update package's entry \"" + std::string(name) + "\" " + std::string(why);
}

}  // namespace

Status unpack_package(const fs::path & archive_path, const fs::path & dest) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return Error{"could not create " + display_path(dest) + ": " + ec.message()};

    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return Error{"out of memory"};
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Without ARCHIVE_EXTRACT_PERM the process's umask applies to the stored modes.
    // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS would not work here: entry paths are prefixed with
    // `dest` below, so an absolute `dest` would have every entry refused.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const std::string unreadable = "the update package could not be unpacked: ";
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return Error{unreadable + archive_text(in.get())};

    for (;;) {
        archive_entry * entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as they get worse, so this comparison lets warnings pass and
        // stops on failed and fatal results; the checks below do the same.
        if (r < ARCHIVE_WARN) return Error{unreadable + archive_text(in.get())};
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        const auto path = inside_path(name);
        if (!path) return Error{refused(name, "leaves the package's folder")};
        if (path->empty()) continue;  // the package's root itself

        const auto type = archive_entry_filetype(entry);
        // A hard link names another entry by its package path, so its target has to move under
        // `dest` as well. A symbolic link's target is relative to the link itself and stays as
        // stored.
        if (const char * hardlink = archive_entry_hardlink(entry)) {
            const auto target = inside_path(hardlink);
            if (!target || target->empty()) return Error{refused(name, "links out of the package's folder")};
            archive_entry_set_hardlink(entry, (dest / *target).c_str());
        } else if (type == AE_IFLNK) {
            const char * target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*path, target))
                return Error{refused(name, "links out of the package's folder")};
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Error{refused(name, "is neither a file, a folder nor a link")};
        }
        archive_entry_set_pathname(entry, (dest / *path).c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return Error{unreadable + archive_text(out.get())};
        const void * block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Folders and links carry no data and reach the end at once. Each block brings its own
        // offset, so the holes of a sparse file are kept.
        for (;;) {
            const int rd = archive_read_data_block(in.get(), &block, &size, &offset);
            if (rd == ARCHIVE_EOF) break;
            if (rd < ARCHIVE_WARN) return Error{unreadable + archive_text(in.get())};
            if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                return Error{unreadable + archive_text(out.get())};
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return Error{unreadable + archive_text(out.get())};
    }
    // Closing applies what the writer put off, such as folder times. The deleter would close it
    // too, but would lose the error.
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return Error{unreadable + archive_text(out.get())};
    return {};
}

}  // namespace quorvel
