/*
 * Turns an executable's path into a desktop entry and puts that entry into the user's data folder.
 * place_desktop_entry first refuses paths that cannot work, then looks for an entry in the system
 * data folders, and last looks at the user's own file, so it writes only after all three checks.
 * Success therefore means that an entry was written or that one was left as it stood.
 */
#include "desktop_entry.h"

#include <glib.h>

#include <format>
#include <system_error>

#include "fs/atomic_file.h"
#include "util/text_file.h"

namespace quorvel::session {
namespace {

// Serves both as the first line of what is written and as the prefix by which place_desktop_entry
// knows its own files. With other wording, entries from earlier runs would look hand-made and
// would no longer be updated.
constexpr std::string_view kMark =
    "# Written by Quorvel at start so that the desktop knows it by its app id; a file without this line is kept.";

}  // namespace

std::string exec_argument(std::string_view path) {
    // The quoting rule of Exec lines first, then the escapes of every string value, which a
    // reader undoes first; "%" would start a field code.
    std::string quoted = "\"";
    // A path /a$b becomes "/a\$b" here and "/a\\$b" after the second pass; a single backslash ends
    // up as four.
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string desktop_entry_text(const std::filesystem::path & executable) {
    return std::format(
        "{}\n"
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorvel\n"
        "Comment=Hold a key, speak, let go: the words are typed into the focused window\n"
        "Exec={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "StartupWMClass=quorvel\n",
        kMark, exec_argument(executable.string()));
}

std::filesystem::path desktop_entry_path(const std::filesystem::path & data_home, std::string_view app_id) {
    return data_home / "applications" / (std::string(app_id) + ".desktop");
}

Status place_desktop_entry(const std::filesystem::path & data_home, const std::string & data_dirs,
                           std::string_view app_id, const std::filesystem::path & executable) {
    const std::string name = executable.string();
    // A desktop entry is UTF-8 text: another path could not be named in it.
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return Error{std::format("the program's path {} is not UTF-8", name)};
    // GLib's reader looks the program up before it undoes the "%%" escape, so it would find none.
    if (name.find('%') != std::string::npos)
        return Error{std::format("the program's path {} holds a \"%\", which no desktop entry can name", name)};
    std::error_code ec;
    const std::string dirs = data_dirs.empty() ? "/usr/local/share:/usr/share" : data_dirs;
    // With "/a:/b" the pieces are "/a" and "/b", then start is 6, past the length of 5, and the
    // loop ends. std::min turns the npos of the last search into that length. An empty piece, as
    // from a trailing colon, is skipped.
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && std::filesystem::exists(desktop_entry_path(dir, app_id), ec)) return {};
        start = end + 1;
    }
    const std::filesystem::path path = desktop_entry_path(data_home, app_id);
    const std::string text = desktop_entry_text(executable);
    if (std::filesystem::exists(path, ec)) {
        auto current = read_file_bytes(path);
        // A file that is there but cannot be read is left alone, since it might be the user's.
        if (!current || !*current) return {};
        if (**current == text || !(*current)->starts_with(kMark)) return {};
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    return save_readable_file_atomic(path, text);
}

}  // namespace quorvel::session
