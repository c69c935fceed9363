/*
 * Reads, saves and offers clipboard content through GTK, with the GTK calls handed to the main
 * context by on_main while the calling thread waits. Content to offer goes through restore(),
 * which registers a heap copy with GTK; GTK then calls serve() when a program asks for a form and
 * forget() when the offer is replaced. Each form served raises a counter under the mutex, and
 * wait_fetched() compares it with the value restore() recorded. So wait_fetched() belongs after
 * restore() or set_text(), on a thread other than the main one, which has to stay free to serve
 * the request.
 */
#include "toolkit_clipboard.h"

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>
#include <set>

namespace quorvel::portal {
namespace {

// Runs `work` on the main thread and waits for it.
void on_main(const std::function<void()> & work) {
    // A caller that already owns the main context runs the work directly; queueing it and then
    // waiting would block the very thread meant to run it.
    if (g_main_context_is_owner(g_main_context_default())) return work();
    std::promise<void> done;
    auto call = [&] {
        work();
        done.set_value();
    };
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            (*static_cast<decltype(call) *>(data))();
            return G_SOURCE_REMOVE;
        },
        &call);
    // The closure was passed by address and captures locals by reference, so this frame must stay
    // until the work is done.
    done.get_future().wait();
}

GtkClipboard * clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Targets that describe the selection rather than carry its content.
bool is_meta_target(const std::string & name) {
    static const std::set<std::string> meta{"TARGETS", "MULTIPLE",         "TIMESTAMP",      "SAVE_TARGETS",
                                            "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};
    return meta.count(name) > 0;
}

// Holds its own copy of the content, because requests arrive after restore() has returned. The
// owner is a plain pointer, so it must outlive the offer.
struct Offer {
    ClipboardContent content;
    ToolkitClipboard * owner;
};

void serve(GtkClipboard *, GtkSelectionData * selection, guint index, gpointer data) {
    auto * offer = static_cast<Offer *>(data);
    // The index is the number restore() stored in the target entry, which is the item's position
    // in content.
    if (index >= offer->content.size()) return;
    const ClipboardItem & item = offer->content[index];
    gtk_selection_data_set(selection, gdk_atom_intern(item.type.c_str(), FALSE), item.format,
                           reinterpret_cast<const guchar *>(item.data.data()), static_cast<gint>(item.data.size()));
    offer->owner->fetched();
}

void forget(GtkClipboard *, gpointer data) { delete static_cast<Offer *>(data); }

ClipboardContent text_items(std::string_view text) {
    ClipboardContent items;
    // One text goes out under two target names with the same bytes, so programs asking for either
    // find it. The 8 is the unit size in bits.
    for (const char * target : {"UTF8_STRING", "text/plain;charset=utf-8"})
        items.push_back({target, "UTF8_STRING", 8, std::string(text)});
    return items;
}

}  // namespace

Status ToolkitClipboard::open() {
    bool display = false;
    on_main([&] { display = gdk_display_get_default() != nullptr; });
    if (!display) return Error{"the toolkit has no display"};
    return {};
}

Result<std::string> ToolkitClipboard::text() {
    Result<std::string> text = Error{"the clipboard holds no text"};
    on_main([&] {
        if (gchar * got = gtk_clipboard_wait_for_text(clipboard())) {
            text = std::string(got);
            g_free(got);
        }
    });
    return text;
}

Status ToolkitClipboard::set_text(std::string_view text) { return restore(text_items(text)); }

Result<ClipboardContent> ToolkitClipboard::save() {
    Result<ClipboardContent> saved = ClipboardContent{};
    on_main([&] {
        GdkAtom * targets = nullptr;
        gint count = 0;
        // No targets leaves the result as the empty content set above, which is a success and not
        // an error.
        if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &count)) return;
        ClipboardContent content;
        for (gint i = 0; i < count; ++i) {
            gchar * name = gdk_atom_name(targets[i]);
            const std::string target = name ? name : "";
            g_free(name);
            if (target.empty() || is_meta_target(target)) continue;
            GtkSelectionData * data = gtk_clipboard_wait_for_contents(clipboard(), targets[i]);
            // A negative length means the form could not be retrieved, while zero is a valid empty
            // form and is kept.
            if (!data || gtk_selection_data_get_length(data) < 0) {
                if (data) gtk_selection_data_free(data);
                saved = Error{"the clipboard's owner did not hand over " + target};
                g_free(targets);
                return;
            }
            gchar * type = gdk_atom_name(gtk_selection_data_get_data_type(data));
            const guchar * bytes = gtk_selection_data_get_data(data);
            content.push_back({target, type ? type : "", gtk_selection_data_get_format(data),
                               std::string(reinterpret_cast<const char *>(bytes),
                                           static_cast<size_t>(gtk_selection_data_get_length(data)))});
            g_free(type);
            gtk_selection_data_free(data);
        }
        g_free(targets);
        // Assigned only after every form was read, so the early error return drops the partial
        // list.
        saved = std::move(content);
    });
    return saved;
}

Status ToolkitClipboard::restore(const ClipboardContent & content) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the offer is made, so that a fetch arriving right after it already
        // counts.
        fetches_seen_ = fetches_;
    }
    Status offered;
    on_main([&] {
        std::vector<GtkTargetEntry> entries;
        for (size_t i = 0; i < content.size(); ++i)
            entries.push_back({const_cast<gchar *>(content[i].target.c_str()), 0, static_cast<guint>(i)});
        auto * offer = new Offer{content, this};
        // Entries are copied by the toolkit; the offer lives until another owner replaces it.
        if (!gtk_clipboard_set_with_data(clipboard(), entries.data(), static_cast<guint>(entries.size()), serve, forget,
                                         offer)) {
            // GTK ignores the callbacks when it refuses the offer, so forget() will not run and
            // the copy must be freed here.
            delete offer;
            offered = Error{"the toolkit could not take the clipboard"};
            return;
        }
    });
    return offered;
}

void ToolkitClipboard::fetched() {
    {
        std::lock_guard lock(mutex_);
        ++fetches_;
    }
    changed_.notify_all();
}

bool ToolkitClipboard::wait_fetched(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate also catches a fetch that came before the wait began. With 4 recorded by
    // restore(), one fetch makes 5 and this returns true; still 4 at the limit returns false.
    return changed_.wait_for(lock, limit, [this] { return fetches_ > fetches_seen_; });
}

}  // namespace quorvel::portal
