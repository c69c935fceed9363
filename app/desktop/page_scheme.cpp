/*
 * Answers the web view's requests for the app's own addresses from the compiled-in pages.
 * Registration ties the scheme to serve(), which checks the address, looks the path up and passes
 * either the page or a 404 text to finish(). The address helpers build and test the same prefix,
 * so the host and scheme must stay shared between them.
 */
#include "page_scheme.h"

#include <format>

#include "gobject_ptr.h"
#include "page_bundle.h"

namespace quorvel {

namespace {

constexpr std::string_view kHost = "app";

void finish(WebKitURISchemeRequest * request, std::string body, std::string_view mime, int status) {
    // The stream reads the body after this function returns, so the string lives on the heap. The
    // GBytes points into it and deletes it with the last reference.
    auto * text = new std::string(std::move(body));
    const auto size = static_cast<gint64>(text->size());
    GBytes * bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer owner) { delete static_cast<std::string *>(owner); }, text);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference, so this gives up only the local one.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    const std::string type(mime);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // The content type alone does not reach a page's fetch(); the headers do.
    SoupMessageHeaders * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest * request, gpointer) {
    const char * uri = webkit_uri_scheme_request_get_uri(request);
    const char * path = webkit_uri_scheme_request_get_path(request);
    std::optional<BundledPage> page;
    // The path does not include the host, so the whole address is tested before the lookup.
    if (is_app_page(uri) && path) page = find_page(path);
    if (!page) {
        finish(request, std::format("not found: {}", path ? path : ""), "text/plain; charset=utf-8", 404);
        return;
    }
    finish(request, std::move(page->body), page->mime_type, 200);
}

}  // namespace

std::string page_url(std::string_view path) { return std::format("{}://{}/{}", kPageScheme, kHost, path); }

bool is_app_page(const char * uri) {
    if (!uri) return false;
    const std::string prefix = std::format("{}://{}/", kPageScheme, kHost);
    return std::string_view(uri).starts_with(prefix);
}

std::string_view app_page_path(const char * uri) {
    if (!is_app_page(uri)) return {};
    const std::string_view rest = std::string_view(uri).substr(std::format("{}://{}/", kPageScheme, kHost).size());
    return rest.substr(0, rest.find_first_of("?#"));
}

void register_page_scheme(WebKitWebContext * context) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
    WebKitSecurityManager * security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quorvel
