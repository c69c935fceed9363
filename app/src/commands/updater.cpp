/*
 * Runs the install and forwards its progress to the pages.
 */
#include "commands/updater.h"

namespace quorvel {

Result<Json> update_install(UpdateService & updater, Shell & shell) {
    // A failed event is ignored, so it does not stop the install.
    const Status installed = updater.install([&shell](uint64_t got, std::optional<uint64_t> total) {
        (void)shell.emit_event("update-progress", update_progress_payload(got, total));
    });
    if (!installed) return Error{installed.error()};
    return Json(nullptr);
}

}  // namespace quorvel
