/*
 * Keeps the restore token as one line of text in a private file: save() adds a line end, and
 * load() strips line ends and gives none for a missing, unreadable or blank file.
 */
#include "restore_token.h"

#include "config/data_dir.h"
#include "fs/atomic_file.h"
#include "util/text_file.h"

namespace quorvel::portal {

std::optional<RestoreTokenFile> RestoreTokenFile::in_data_folder() {
    auto folder = app_data_dir();
    if (!folder) return std::nullopt;
    return RestoreTokenFile(*folder / "remote-desktop-token");
}

std::optional<std::string> RestoreTokenFile::load() const {
    auto read = read_file_bytes(path_);
    if (!read || !*read) return std::nullopt;
    std::string token = std::move(**read);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.empty()) return std::nullopt;
    return token;
}

Status RestoreTokenFile::save(const std::string & token) const {
    std::error_code ignored;
    // A failure here is left to the write below, whose status the caller gets.
    std::filesystem::create_directories(path_.parent_path(), ignored);
    return save_private_file_atomic(path_, token + "\n");
}

}  // namespace quorvel::portal
