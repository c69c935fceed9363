/*
 * Decides where updates come from and judges whether a text can serve as a URL. The build's macros
 * supply the address and key, and the environment is read again for the key on each call. The URL
 * check settles the scheme first and looks for a host only in http and https addresses.
 */
#include "update/update_source.h"

#include <cctype>
#include <cstdlib>

#include "util/unicode.h"

namespace quorvel {
namespace {

#ifndef QUORVEL_UPDATE_URL
#define QUORVEL_UPDATE_URL ""
#endif
#ifndef QUORVEL_UPDATE_PUBKEY
#define QUORVEL_UPDATE_PUBKEY ""
#endif

bool scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

}  // namespace

UpdateSource configured_update_source() {
    UpdateSource source;
    if (const std::string_view url = QUORVEL_UPDATE_URL; !url.empty()) source.endpoints.emplace_back(url);
    const char * key = std::getenv("QUORVEL_UPDATE_PUBKEY");
    source.pubkey = key ? key : QUORVEL_UPDATE_PUBKEY;
    return source;
}

std::optional<std::string> url_syntax_error(std::string_view text) {
    if (text.empty()) return "the text is empty";
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return "there is no scheme (such as \"https:\")";
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return "the scheme does not start with a letter";
    for (const char c : text.substr(0, colon))
        if (!scheme_char(c)) return "the scheme holds a character that no scheme may have";
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "it holds a space or a control character";
    const std::string scheme = url_scheme(text);
    if (scheme == "http" || scheme == "https") {
        const std::string_view rest = text.substr(colon + 1);
        if (!rest.starts_with("//")) return "a web address needs \"//\" and a host after its scheme";
        const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
        // Without an "@", rfind gives npos and npos + 1 wraps to 0, which keeps the whole
        // authority.
        const std::string_view host = authority.substr(authority.rfind('@') + 1);
        if (host.empty() || host.front() == ':') return "the address names no host";
    }
    return std::nullopt;
}

std::string url_scheme(std::string_view url) { return to_lower(url.substr(0, url.find(':'))); }

}  // namespace quorvel
