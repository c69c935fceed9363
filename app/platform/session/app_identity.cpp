/*
 * Makes the program known to a Wayland desktop under its application id; other sessions are left
 * alone. It first places a desktop entry made with the path of the running executable, then
 * registers the id with the portal over the session bus. Neither step stops the program: a failure
 * is logged, or the step is skipped when there is no data directory or no bus.
 */
#include "app_identity.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/data_dir.h"
#include "desktop_entry.h"
#include "portal_request.h"
#include "util/app_version.h"
#include "util/log.h"

namespace quorvel::session {
namespace {

std::filesystem::path executable() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // A rebuild replaces the file while the program runs; the new one is at the same path.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/usr/bin/app (deleted)" becomes "/usr/bin/app"; a failed read gives an empty path, which
    // passes unchanged.
    if (path.ends_with(kDeleted)) path.erase(path.size() - kDeleted.size());
    return path;
}

}  // namespace

void identify_to_desktop(const SessionKind & session) {
    if (!is_wayland_session(session)) return;
    const std::string id(kApplicationId);
    const char * data_dirs = std::getenv("XDG_DATA_DIRS");
    if (const auto data_home = quorvel::detail::data_base_dir()) {
        if (Status placed = place_desktop_entry(*data_home, data_dirs ? data_dirs : "", id, executable()); !placed)
            log_line("[quorvel] the desktop entry could not be written: " + placed.error());
    }
    auto bus = portal::session_bus();
    if (!bus) return;
    GVariantBuilder options;
    // Left empty; `g_variant_new` takes over the builder's content and ends it.
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto registered = portal::call(bus->get(), "org.freedesktop.host.portal.Registry", "Register",
                                   g_variant_new("(sa{sv})", id.c_str(), &options));
    if (registered)
        log_line("[quorvel] the desktop portal knows the program as " + id);
    else
        log_line("[quorvel] the desktop portal did not take the app id " + id + " (" + registered.error() + ")");
}

}  // namespace quorvel::session
