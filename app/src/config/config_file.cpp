/*
 * Finds the configuration file, loads the user's entries and lays them over the defaults. No
 * settings are cached: config_snapshot and config_state both go through config_path,
 * load_config_file and merge_config. They differ on an unusable file, where config_snapshot falls
 * back to the defaults and config_state returns the error.
 */
#include "config/config_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <format>
#include <system_error>

#include "config/data_dir.h"
#include "util/executable.h"
#include "util/json_error.h"
#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {

std::filesystem::path config_path() {
    if (const char * env = std::getenv("TAMSIK_CONFIG"); env && is_valid_utf8(env)) return std::filesystem::path(env);
    if (const auto dir = app_data_dir()) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        return *dir / "config.json";
    }
    if (const auto exe_dir = executable_dir()) return *exe_dir / "config.json";
    return "config.json";
}

Result<AppConfig> load_config_file(const std::filesystem::path & path) {
    auto text = read_text_file(path);
    if (!text) return Error{std::format("could not read {}: {}", display_path(path), text.error())};
    // A missing file is no error: the read succeeds without a text, which counts as no changed
    // entries.
    if (!text->has_value()) return AppConfig::object();
    AppConfig file;
    try {
        file = AppConfig::parse(**text);
    } catch (const nlohmann::json::exception & e) {
        // A syntax error and a number beyond the library's range (1e400) alike: the file is unusable.
        return Error{std::format("{} is not valid JSON: {}", display_path(path), lossy_utf8(json_error_text(e)))};
    }
    // Texts such as [] or 3 are valid JSON, but the callers look entries up by key.
    if (!file.is_object()) return Error{std::format("{} is not a JSON object", display_path(path))};
    return file;
}

AppConfig merge_config(const AppConfig & file) {
    AppConfig merged = default_config();
    // Whole top-level values are replaced, not merged deeper: a file with "replacements": {"a":
    // "b"} drops the default "git hub" and "py torch" pairs.
    for (const auto & [key, value] : file.items()) merged[key] = value;
    return merged;
}

AppConfig config_snapshot() {
    const auto file = load_config_file(config_path());
    return file ? merge_config(*file) : default_config();
}

Result<Json> config_state() {
    const std::filesystem::path path = config_path();
    auto file = load_config_file(path);
    if (!file) return Error{file.error()};
    struct stat st;
    Json state = Json::object();
    state["path"] = display_path(path);
    state["exists"] = ::stat(path.c_str(), &st) == 0;
    state["config"] = merge_config(*file);
    state["defaults"] = default_config();
    return state;
}

}  // namespace quorvel
