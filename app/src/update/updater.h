// The update check and install behind the pages' update commands: finds a newer release in the
// manifest, keeps it between the two commands, downloads its package with progress, checks the
// package's signature before anything is unpacked, unpacks it beside the installed program, swaps
// it in and restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/http_client.h"
#include "update/installed_program.h"
#include "update/update_manifest.h"
#include "update/update_source.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

// Called for every received piece of the package with the bytes so far and the announced length.
using UpdateProgressFn = std::function<void(uint64_t got, std::optional<uint64_t> total)>;
// Starts the installed program anew; returns only when that fails. Tests replace it.
using RestartFn = std::function<Status(const std::filesystem::path & executable)>;

// The "update-progress" event's payload: {"got", "total"}, total null when unknown.
Json update_progress_payload(uint64_t got, std::optional<uint64_t> total);

struct AvailableUpdate {
    std::string version;
    std::optional<std::string> notes;
    UpdatePackage package;
};

class Updater {
  public:
    struct Options {
        UpdateSource source = configured_update_source();
        std::optional<InstalledProgram> program = installed_program();
        RestartFn restart = restart_program;
    };

    Updater(DownloadNet & net, Options options);
    Updater(const Updater &) = delete;
    Updater & operator=(const Updater &) = delete;

    // update_check: {"current", "available": null or {"version", "notes"}}, or the sentence to
    // show. `current` is the running version. QUORVEL_UPDATE_URL, when set, replaces the
    // manifest's address for this check.
    Result<Json> check(std::string_view current);

    // update_install: installs what the last check found and restarts, so on success it returns
    // only when the restart hook does. One installation at a time; a second one fails at once.
    Status install(std::string_view current, const UpdateProgressFn & on_progress);

  private:
    DownloadNet & net_;
    Options options_;
    Guarded<std::optional<AvailableUpdate>> pending_;
    std::atomic<bool> installing_{false};
};

}  // namespace quorvel
