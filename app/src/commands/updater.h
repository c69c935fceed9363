// The self-update facility as the update commands use it, and the commands' bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/defaults.h"
#include "shell/shell.h"
#include "util/guarded.h"
#include "util/result.h"

namespace quorvel {

struct UpdateError {
    enum class Kind {
        Unreachable,     // the manifest was not fetched or not readable, or the request failed
        NoPlatform,      // the manifest names no package for this computer
        Signature,       // the package's signature does not decode or verify
        DownloadStatus,  // the download was answered with a failing status
        Other,
    };
    Kind kind = Kind::Other;
    std::string text;  // the facility's own text
};

// The update found by the last check ({"version", "notes", …} as the facility describes it), or
// nothing.
using PendingUpdate = Guarded<std::optional<AppConfig>>;

class Updater {
  public:
    virtual ~Updater() = default;
    using Progress = std::function<void(uint64_t got, std::optional<uint64_t> total)>;

    // The offer ({"version", "notes": text or null, …}) of a newer version, or null when there is none.
    virtual Result<AppConfig> check(UpdateError & error) = 0;
    // Downloads, installs and restarts the program; returns only when that failed.
    virtual UpdateError install(const AppConfig & offer, const Progress & progress) = 0;
};

// "{sentence} Quorvel {running version} is still installed."
std::string update_error_message(const UpdateError & error, std::string_view version);

// {"got", "total"}, total null when the server announced none.
AppConfig update_progress_payload(uint64_t got, std::optional<uint64_t> total);

// update_check: replaces the pending update with what the check found and answers
// {"current", "available": null or {"version", "notes"}}.
Result<AppConfig> update_check(Updater & updater, PendingUpdate & pending);

// update_install: installs a copy of the pending update, sending "update-progress" after each
// piece; answers only when there is nothing to install or the install failed.
Result<AppConfig> update_install(Updater & updater, PendingUpdate & pending, Shell & shell);

}  // namespace quorvel
