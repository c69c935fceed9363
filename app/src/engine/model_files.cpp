/*
 * Maps a model id to a file name and searches an ordered list of folders for it. resolve_model
 * gathers the folders from the environment, the data folder and the executable's location; the
 * detail functions work only on what they are given, apart from checking the disk for candidates.
 */
#include "engine/model_files.h"

#include <cstdlib>
#include <format>
#include <string>
#include <system_error>

#include "config/data_dir.h"
#include "util/executable.h"
#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {
namespace fs = std::filesystem;

// The view refers to a string literal, so it stays valid for the life of the program.
std::optional<std::string_view> model_file_name(std::string_view id) {
    static constexpr struct {
        std::string_view id, file;
    } kModels[] = {
        {"parakeet", "parakeet-tdt-0.6b-v3-Q4_K_M.gguf"},
        {"parakeet-q8", "parakeet-tdt-0.6b-v3-Q8_0.gguf"},
        {"large-v3", "ggml-large-v3-q5_0.bin"},
    };
    for (const auto & m : kModels)
        if (m.id == id) return m.file;
    return std::nullopt;
}

std::optional<fs::path> models_dir() {
    if (const auto data = app_data_dir()) return *data / "models";
    return std::nullopt;
}

namespace detail {

std::vector<fs::path> model_folders(const std::optional<fs::path> & env_dir, const std::optional<fs::path> & models,
                                    const std::optional<fs::path> & exe_dir) {
    std::vector<fs::path> folders;
    if (env_dir) folders.push_back(*env_dir);
    if (models) folders.push_back(*models);
    if (exe_dir) {
        // With the executable in /usr/bin this adds /usr/bin/models, then
        // /usr/share/quorvel/models.
        folders.push_back(*exe_dir / "models");
        // An installed program lives in <prefix>/bin and its bundled data in <prefix>/share/quorvel.
        folders.push_back(exe_dir->parent_path() / "share" / "quorvel" / "models");
    }
    return folders;
}

Result<fs::path> resolve_model_in(std::string_view id, const std::vector<fs::path> & folders) {
    const auto file = model_file_name(id);
    if (!file) return Error{std::format("unknown model id: {}", id)};
    std::string tried;
    for (const fs::path & folder : folders) {
        fs::path candidate = folder / *file;
        // With an error code the check does not throw: a folder that cannot be read counts as not
        // holding the file, and the search goes on.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
        if (!tried.empty()) tried += "; ";
        tried += display_path(candidate);
    }
    return Error{std::format("model not found: {}", tried)};
}

}  // namespace detail

Result<fs::path> resolve_model(std::string_view id) {
    // An unknown id fails before any folder is looked up; the empty list is not reached, because
    // resolve_model_in checks the id first.
    if (!model_file_name(id)) return detail::resolve_model_in(id, {});
    return resolve_model(id, models_dir());
}

Result<fs::path> resolve_model(std::string_view id, const std::optional<fs::path> & models) {
    if (!model_file_name(id)) return detail::resolve_model_in(id, {});
    std::optional<fs::path> env_dir;
    if (const char * env = std::getenv("TAMSIK_MODEL_DIR"); env && is_valid_utf8(env)) env_dir = fs::path(env);
    return detail::resolve_model_in(id, detail::model_folders(env_dir, models, executable_dir()));
}

}  // namespace quorvel
