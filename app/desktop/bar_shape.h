// The bar window's outline. A compositor blends the bar's see-through surface with the desktop;
// without one that surface shows black around the pill, so the window is cut to the pixels its
// page paints opaque instead, frame by frame, read back from what was painted (the page's own
// layout runs frames ahead of the screen). A window manager that holds the window in a frame of its
// own copies a new cut onto the frame only once it hears of it, after the picture that made the cut
// is in the window: so each change is made to the frame's cut at once as well, and the pixels a
// grown cut uncovers are filled from a copy of what the page painted, never left black. Compositors
// may come and go while the program runs: each change switches between the two.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

#include "gobject_ptr.h"
#include "shell/opaque_mask.h"

namespace quorvel {

class BarShape {
  public:
    // The bar window with its web view; main thread. The window keeps its input shape (clicks
    // pass through) either way.
    explicit BarShape(GtkWidget * bar);
    ~BarShape();
    BarShape(const BarShape &) = delete;
    BarShape & operator=(const BarShape &) = delete;

  private:
    static void on_composited_changed(GdkScreen *, gpointer self);
    static void on_realized(GtkWidget *, gpointer self);
    static gboolean on_view_drawn(GtkWidget *, cairo_t * cr, gpointer self);
    // Cut to the opaque pixels, or whole and see-through; logs which when it changed.
    void choose_mode();
    // Reads what the view has just painted within the clip of `cr` into the mask and the backdrop.
    void read_painted(cairo_t * cr);
    // Copies `areas` of what was painted into the backdrop, made when first needed.
    void keep_backdrop(const std::vector<ScreenRect> & areas, cairo_pattern_t * painted);
    // Makes the backdrop the pixels the window shows where nothing has been drawn yet.
    void show_backdrop();
    // Applies the mode to the window, once it exists: the mask's pixels, or the whole window.
    void apply();

    struct SurfaceFree {
        void operator()(cairo_surface_t * surface) const { cairo_surface_destroy(surface); }
    };

    GObjectPtr<GtkWidget> bar_;
    GObjectPtr<GtkWidget> view_;
    GdkScreen * screen_;
    gulong composited_handler_ = 0;
    gulong realize_handler_ = 0;
    gulong draw_handler_ = 0;
    OpaqueMask mask_;
    // The window's pixels as last painted, kept on the display.
    std::unique_ptr<cairo_surface_t, SurfaceFree> backdrop_;
    bool cut_ = false;
    bool announced_ = false;
    bool can_cut_ = false;  // the display cuts windows to shapes
    // The cut as last set on the window, or none while it is whole.
    std::optional<std::vector<ScreenRect>> shown_;
};

}  // namespace quorvel
