// The app's own URL scheme: "quorvel://app/<path>" serves the bundled file at <path>.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kPageScheme = "quorvel";

// The address of a bundled page, e.g. page_url("hub.html").
std::string page_url(std::string_view path);

// Whether `uri` is one of the app's own pages (any path of the scheme's one host).
bool is_app_page(const char * uri);

// The bundled file an app page's address names ("bar.html" of "quorvel://app/bar.html?x#y");
// empty for any other address.
std::string_view app_page_path(const char * uri);

// Serves the bundle on the context's scheme; unknown paths and hosts answer 404. The scheme is
// marked secure (pages get local storage and modules) and same-origin fetches of it work.
void register_page_scheme(WebKitWebContext * context);

}  // namespace quorvel
