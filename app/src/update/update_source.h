// Where updates come from: the release manifest's addresses and the key that signs packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct UpdateSource {
    std::vector<std::string> endpoints;  // HTTPS addresses of the release manifest, tried in order
    std::string pubkey;                  // base64 of the minisign public key file
};

// The build's manifest address and public key; QUORVEL_UPDATE_PUBKEY replaces the key when set.
// (QUORVEL_UPDATE_URL replaces the address at each check, see Updater::check.)
UpdateSource configured_update_source();

// Why `text` is not an absolute URL ("scheme:" and, for web addresses, "//host"); nothing when it is one.
std::optional<std::string> url_syntax_error(std::string_view text);

// The scheme of an absolute URL, lower-cased.
std::string url_scheme(std::string_view url);

}  // namespace quorvel
