/*
 * Picks the data folder from the environment and renames the older folder into place where needed.
 * app_data_dir keeps the outcome in a static, so later changes to the environment have no effect
 * until the next start.
 */
#include "config/data_dir.h"

#include <cstdlib>
#include <format>
#include <mutex>
#include <system_error>

#include "util/log.h"
#include "util/text_file.h"

namespace quorvel {
namespace detail {

std::optional<std::filesystem::path> data_base_dir() {
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (const char * xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    if (const char * home = std::getenv("HOME"); home && home[0] != '\0')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path init_app_data_dir(const std::filesystem::path & base) {
    const std::filesystem::path current = base / "Quorvel";
    const std::filesystem::path older = base / "Tamsik";
    std::error_code ec;
    // When both folders exist, this one wins and the older one is left as it is, not merged.
    if (std::filesystem::exists(current, ec)) return current;
    // With neither folder present, the path is returned without being created; config_path creates
    // it.
    if (!std::filesystem::is_directory(older, ec)) return current;
    std::filesystem::rename(older, current, ec);
    if (!ec) {
        log_line(std::format("[quorvel] moved Tamsik data to {}", display_path(current)));
        return current;
    }
    // The failed rename leaves the data where it was, so this run uses the older folder and the
    // next start tries again.
    log_line(std::format("[quorvel] could not move Tamsik data ({}); using {}", ec.message(), display_path(older)));
    return older;
}

}  // namespace detail

std::optional<std::filesystem::path> app_data_dir() {
    static std::once_flag once;
    static std::optional<std::filesystem::path> dir;
    std::call_once(once, [] {
        if (const auto base = detail::data_base_dir()) dir = detail::init_app_data_dir(*base);
    });
    return dir;
}

}  // namespace quorvel
