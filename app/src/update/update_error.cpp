/*
 * Words an update failure for the user: the kind picks the sentence, and each message ends with
 * the version that is still installed. The error's own text appears only for a failing download
 * status and for other failures; the remaining kinds have fixed sentences.
 */
#include "update/update_error.h"

#include <format>

namespace quorvel {

std::string still_installed(std::string_view sentence, std::string_view current) {
    return std::format("{} Quorvel {} is still installed.", sentence, current);
}

std::string update_error_message(const UpdateError & error, std::string_view current) {
    std::string sentence;
    // Without a default case, compilers that check switches can point out a kind that has no
    // sentence.
    switch (error.kind) {
        case UpdateErrorKind::unreachable:
            sentence = "Quorvel couldn't reach the update server. Check your internet connection and try again.";
            break;
        case UpdateErrorKind::no_platform:
            sentence = "There is no update for this computer yet.";
            break;
        case UpdateErrorKind::signature:
            sentence = "The update didn't pass its security check, so it wasn't installed.";
            break;
        case UpdateErrorKind::download_status:
            sentence = std::format("The update download failed ({}).", error.text);
            break;
        case UpdateErrorKind::other:
            sentence = std::format("The update couldn't be installed ({}).", error.text);
            break;
    }
    return still_installed(sentence, current);
}

}  // namespace quorvel
