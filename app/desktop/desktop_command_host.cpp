/*
 * Carries out commands on the desktop by passing them to the windows, the clipboard, the injection
 * code and the shared state this object refers to. Ids given as text are parsed before use, and a
 * guarded value that cannot be reached becomes the poisoned-lock error.
 */
#include "desktop_command_host.h"

#include "inject/inject_text.h"
#include "shell/shell.h"
#include "util/threads.h"

namespace quorvel {

// Null stands both for an unknown label and for a window that is not set, so callers treat the two
// alike.
GtkWidget * DesktopCommandHost::window(std::string_view label) const {
    if (label == kMainLabel) return windows_.main;
    if (label == kBarLabel) return windows_.bar;
    return nullptr;
}

bool DesktopCommandHost::has_window(std::string_view label) { return window(label) != nullptr; }

void DesktopCommandHost::minimize_window(std::string_view label) {
    if (GtkWidget * widget = window(label)) gtk_window_iconify(GTK_WINDOW(widget));
}

Status DesktopCommandHost::clipboard_set(const std::string & text) { return clipboard_write(input_, text); }

// Qualified because the member of the same name hides the free function; store_method below needs
// the same.
Result<std::string> DesktopCommandHost::clipboard_read() { return quorvel::clipboard_read(input_); }

Status DesktopCommandHost::store_method(std::string_view method_id) {
    auto method = parse_inject_method(method_id);
    if (!method) return Error{method.error()};
    return quorvel::store_method(method_, *method);
}

Result<std::string> DesktopCommandHost::current_method() {
    auto method = method_.get();
    if (!method) return Error{std::string(kPoisonedLock)};
    return std::string(inject_method_id(*method));
}

// An unknown method id ends here quietly, with no thread started.
void DesktopCommandHost::start_paste_again(const std::string & text, const std::string & method_id) {
    auto method = parse_inject_method(method_id);
    if (!method) return;
    // The text and method are copied into the detached thread, but the input is captured by
    // reference and must outlive it.
    spawn_detached([&input = input_, text, method = *method] { paste_again(input, text, method); });
}

void DesktopCommandHost::start_probe(uint64_t delay_secs) { spawn_probe(input_, probe_events_, delay_secs); }

Status DesktopCommandHost::store_history_query(const std::string & query) {
    if (!spike_.history_query.set(query)) return Error{std::string(kPoisonedLock)};
    return {};
}

Status DesktopCommandHost::release_hotkey() { return release_hotkey_(); }

}  // namespace quorvel
