#include "commands/updater.h"

#include <format>

#include "commands/app_version.h"
#include "util/log.h"

namespace quorvel {

std::string update_error_message(const UpdateError & error, std::string_view version) {
    std::string sentence;
    switch (error.kind) {
        case UpdateError::Kind::Unreachable:
            sentence = "Quorvel couldn't reach the update server. Check your internet connection and try again.";
            break;
        case UpdateError::Kind::NoPlatform:
            sentence = "There is no update for this computer yet.";
            break;
        case UpdateError::Kind::Signature:
            sentence = "The update didn't pass its security check, so it wasn't installed.";
            break;
        case UpdateError::Kind::DownloadStatus:
            sentence = std::format("The update download failed ({}).", error.text);
            break;
        case UpdateError::Kind::Other:
            sentence = std::format("The update couldn't be installed ({}).", error.text);
            break;
    }
    return std::format("{} Quorvel {} is still installed.", sentence, version);
}

AppConfig update_progress_payload(uint64_t got, std::optional<uint64_t> total) {
    AppConfig payload = AppConfig::object();
    payload["got"] = got;
    payload["total"] = total ? AppConfig(*total) : AppConfig(nullptr);
    return payload;
}

Result<AppConfig> update_check(Updater & updater, PendingUpdate & pending) {
    UpdateError error;
    auto found = updater.check(error);
    if (!found) {
        log_line(std::format("[update] check: {}", error.text));
        return Error{update_error_message(error, kApplicationVersion)};
    }
    std::optional<AppConfig> offer;
    if (!found->is_null()) offer = *found;
    if (!pending.set(offer)) return Error{std::string(kPoisonedLock)};

    AppConfig reply = AppConfig::object();
    reply["current"] = kApplicationVersion;
    reply["available"] = nullptr;
    if (offer) {
        AppConfig available = AppConfig::object();
        available["version"] = offer->value("version", "");
        const auto notes = offer->find("notes");
        available["notes"] = notes != offer->end() && notes->is_string() ? *notes : AppConfig(nullptr);
        reply["available"] = std::move(available);
    }
    return reply;
}

Result<AppConfig> update_install(Updater & updater, PendingUpdate & pending, Shell & shell) {
    const auto copy = pending.get();
    if (!copy) return Error{std::string(kPoisonedLock)};
    if (!*copy) return Error{"No update is waiting. Check for updates first."};
    const AppConfig & offer = **copy;
    const UpdateError error = updater.install(offer, [&shell](uint64_t got, std::optional<uint64_t> total) {
        (void)shell.emit_event("update-progress", update_progress_payload(got, total));
    });
    log_line(std::format("[update] install {}: {}", offer.value("version", ""), error.text));
    return Error{update_error_message(error, kApplicationVersion)};
}

}  // namespace quorvel
