// Failures of the update facility and the sentences the pages show for them.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

enum class UpdateErrorKind {
    unreachable,      // no valid manifest from any address, or the request itself failed
    no_platform,      // the manifest has no package for this computer
    signature,        // the package's signature is unreadable or does not verify
    download_status,  // the package address answered with a failing status
    other,
};

struct UpdateError {
    UpdateErrorKind kind = UpdateErrorKind::other;
    std::string text;  // the facility's own one-line text
};

// The sentence for the error's kind, then " Quorvel {current} is still installed.".
std::string update_error_message(const UpdateError & error, std::string_view current);

// Closes any update failure that is not an UpdateError with the same last sentence.
std::string still_installed(std::string_view sentence, std::string_view current);

}  // namespace quorvel
