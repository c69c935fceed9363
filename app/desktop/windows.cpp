/*
 * Builds the two GTK windows, each holding one web view that the bridge creates and that loads a
 * bundled page. Both start from the same helper; the hub is then shown at once, while the bar is
 * turned into a see-through overlay and left hidden. Placing the bar is a separate step, because
 * it depends on the monitor and on the size the window has at that moment.
 */
#include "windows.h"

#include <cmath>

#include "page_scheme.h"
#include "shell/bar_placement.h"

namespace quorvel {

namespace {

// The label serves twice, as the window's role and as the name under which the bridge creates the
// view. The window comes back not yet shown, so callers can still set what must be settled before
// it appears.
GtkWidget * window_with_page(Bridge & bridge, std::string_view label, const char * title, std::string_view page,
                             int width, int height) {
    GtkWidget * window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_role(GTK_WINDOW(window), std::string(label).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    WebKitWebView * view = bridge.create_view(std::string(label));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, page_url(page).c_str());
    return window;
}

}  // namespace

GtkWidget * create_main_window(Bridge & bridge) {
    GtkWidget * window = window_with_page(bridge, kMainLabel, "Quorvel", "hub.html", 900, 620);
    // The mask passed below names the minimum size alone, so GTK ignores the other, zeroed fields.
    GdkGeometry hints{};
    hints.min_width = 640;
    hints.min_height = 420;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    return window;
}

GtkWidget * create_bar_window(Bridge & bridge) {
    GtkWidget * window = window_with_page(bridge, kBarLabel, "Quorvel bar", kBarPage, 280, 44);
    GtkWindow * bar = GTK_WINDOW(window);
    gtk_window_set_resizable(bar, FALSE);
    // A window that cannot be resized takes its size from what its content requests, not from the
    // default size, so this request is what holds the bar at 280 by 44.
    gtk_widget_set_size_request(window, 280, 44);
    gtk_window_set_decorated(bar, FALSE);
    gtk_window_set_keep_above(bar, TRUE);
    gtk_window_set_skip_taskbar_hint(bar, TRUE);
    gtk_window_set_skip_pager_hint(bar, TRUE);
    // The bar must not take the keyboard from the window the user is typing in, neither on a click
    // nor when it appears.
    gtk_window_set_accept_focus(bar, FALSE);
    gtk_window_set_focus_on_map(bar, FALSE);
    // A notification window is one window managers neither decorate nor focus.
    gtk_window_set_type_hint(bar, GDK_WINDOW_TYPE_HINT_NOTIFICATION);

    // See-through: a visual with alpha, and a web view that paints no background of its own.
    if (GdkVisual * rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        // The visual counts when the window is realized, so it is set while the bar is still
        // hidden. Without an alpha visual the window keeps its default one.
        gtk_widget_set_visual(window, rgba);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))), &clear);
    // Showing the child leaves the window itself hidden; once the window is shown, the page is
    // already visible in it.
    gtk_widget_show(gtk_bin_get_child(GTK_BIN(window)));
    return window;
}

void place_bar(GtkWidget * bar) {
    GdkDisplay * display = gtk_widget_get_display(bar);
    GdkMonitor * monitor = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor; the first one stands in.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(bar), &width, &height);
    if (width <= 0 || height <= 0) return;

    // GDK speaks logical pixels; the placement rule is written in physical ones.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const ScreenRect physical{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    // With a scale of 2 the 280 by 44 bar is passed as 560 by 88, and a returned x of 700 becomes
    // 350 for the move.
    const ScreenPoint at = bar_position(physical, scale, width * scale, height * scale);
    gtk_window_move(GTK_WINDOW(bar), at.x / scale, at.y / scale);

    // An empty region leaves no spot of the bar that takes input. A null region would do the
    // opposite and restore normal input.
    cairo_region_t * nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(bar, nothing);
    cairo_region_destroy(nothing);
}

}  // namespace quorvel
