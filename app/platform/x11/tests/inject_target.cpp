// A text field for the injection tests: `inject_target OUT [--lines]` shows an entry (a text view
// with --lines), writes its text to OUT whenever it changes and creates OUT.ready once the window
// has keyboard focus. Until it first has, on X11, it asks the window manager to activate it, every
// half second.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_out;
bool g_was_active = false;

void write_file(const std::string & path, const std::string & text) {
    std::string part = path + ".part";
    if (FILE * f = std::fopen(part.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::rename(part.c_str(), path.c_str());
    }
}

void entry_changed(GtkEditable * editable, gpointer) { write_file(g_out, gtk_entry_get_text(GTK_ENTRY(editable))); }

void buffer_changed(GtkTextBuffer * buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar * text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    write_file(g_out, text);
    g_free(text);
}

void active_changed(GtkWindow * window, GParamSpec *, gpointer) {
    if (!gtk_window_is_active(window)) return;
    g_was_active = true;
    write_file(g_out + ".ready", "");
}

// A window manager focuses a new window as it maps it, but it may not have seen the map yet (one
// in its start-up can leave it unread until another event comes) or may keep the window from
// taking the focus. A request to activate the window is such an event, and one the window manager
// answers with the focus; it carries the server's time, as a request at a user's action would. Once
// the window has been active it asks no more: a test may then move the focus (a held hot key's grab
// takes the keyboard away for the hold).
gboolean ask_for_focus(gpointer data) {
    GtkWindow * window = GTK_WINDOW(data);
    if (g_was_active || gtk_window_is_active(window)) return G_SOURCE_REMOVE;
    static bool told = false;
    if (!told) std::fprintf(stderr, "inject_target: not active yet; asking the window manager to activate it\n");
    told = true;
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(window))));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char ** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    g_out = argv[1];
    bool lines = argc > 2 && std::string(argv[2]) == "--lines";
    GtkWidget * window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 200);
    GtkWidget * field = lines ? gtk_text_view_new() : gtk_entry_new();
    if (lines) {
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), "changed", G_CALLBACK(buffer_changed),
                         nullptr);
    } else {
        g_signal_connect(field, "changed", G_CALLBACK(entry_changed), nullptr);
    }
    gtk_container_add(GTK_CONTAINER(window), field);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(active_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(field);
    // On X11 only: a Wayland compositor takes no such request (the GNOME check focuses its entries itself).
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) g_timeout_add(500, ask_for_focus, window);
    gtk_main();
    return 0;
}
