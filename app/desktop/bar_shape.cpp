#include "bar_shape.h"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <memory>

#include "util/log.h"
#include "window_shape.h"

#undef Status

namespace quorvel {

namespace {

struct CairoFree {
    void operator()(cairo_t * cr) const { cairo_destroy(cr); }
};
struct CairoSurfaceFree {
    void operator()(cairo_surface_t * surface) const { cairo_surface_destroy(surface); }
};
struct CairoPatternFree {
    void operator()(cairo_pattern_t * pattern) const { cairo_pattern_destroy(pattern); }
};
struct CairoRectanglesFree {
    void operator()(cairo_rectangle_list_t * list) const { cairo_rectangle_list_destroy(list); }
};
struct CairoRegionFree {
    void operator()(cairo_region_t * region) const { cairo_region_destroy(region); }
};

// X errors of the requests made in its life are ignored rather than ending the program.
class IgnoredXErrors {
  public:
    explicit IgnoredXErrors(GdkDisplay * display) : display_(display) { gdk_x11_display_error_trap_push(display_); }
    ~IgnoredXErrors() { gdk_x11_display_error_trap_pop_ignored(display_); }
    IgnoredXErrors(const IgnoredXErrors &) = delete;
    IgnoredXErrors & operator=(const IgnoredXErrors &) = delete;

  private:
    GdkDisplay * display_;
};

using Region = std::unique_ptr<cairo_region_t, CairoRegionFree>;

Region region_of(const std::vector<ScreenRect> & rects) {
    Region region(cairo_region_create());
    for (const ScreenRect & r : rects) {
        const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
        cairo_region_union_rectangle(region.get(), &rect);
    }
    return region;
}

// The pixels of `these` that `those` leave out.
std::vector<ScreenRect> left_out(const std::vector<ScreenRect> & these, const std::vector<ScreenRect> & those) {
    const Region rest = region_of(these);
    cairo_region_subtract(rest.get(), region_of(those).get());
    std::vector<ScreenRect> rects(static_cast<size_t>(cairo_region_num_rectangles(rest.get())));
    for (size_t i = 0; i < rects.size(); ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(rest.get(), static_cast<int>(i), &r);
        rects[i] = {r.x, r.y, r.width, r.height};
    }
    return rects;
}

ScreenRect whole_pixels(double x, double y, double width, double height) {
    const auto x0 = static_cast<int32_t>(std::floor(x)), y0 = static_cast<int32_t>(std::floor(y));
    return {x0, y0, static_cast<int32_t>(std::ceil(x + width)) - x0, static_cast<int32_t>(std::ceil(y + height)) - y0};
}

// The bar keeps its size.
OpaqueMask mask_for(GtkWidget * bar) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(bar), &width, &height);
    return OpaqueMask(width, height);
}

}  // namespace

BarShape::BarShape(GtkWidget * bar)
    : bar_(ref_object(bar)),
      view_(ref_object(gtk_bin_get_child(GTK_BIN(bar)))),
      screen_(gtk_widget_get_screen(bar)),
      mask_(mask_for(bar)) {
    GdkDisplay * display = gtk_widget_get_display(bar);
    can_cut_ = GDK_IS_X11_DISPLAY(display) && x11::has_window_shapes(GDK_DISPLAY_XDISPLAY(display));
    composited_handler_ = g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
    realize_handler_ = g_signal_connect_after(bar, "realize", G_CALLBACK(on_realized), this);
    draw_handler_ = g_signal_connect_after(view_.get(), "draw", G_CALLBACK(on_view_drawn), this);
    choose_mode();
}

BarShape::~BarShape() {
    g_signal_handler_disconnect(screen_, composited_handler_);
    g_signal_handler_disconnect(bar_.get(), realize_handler_);
    g_signal_handler_disconnect(view_.get(), draw_handler_);
}

void BarShape::on_composited_changed(GdkScreen *, gpointer self) { static_cast<BarShape *>(self)->choose_mode(); }

// Before the window first shows, so that it never shows whole while it should be cut.
void BarShape::on_realized(GtkWidget *, gpointer self) { static_cast<BarShape *>(self)->apply(); }

void BarShape::choose_mode() {
    // The see-through visual is chosen when the window is made; without one nothing can blend it.
    const bool see_through = gtk_widget_get_visual(bar_.get()) == gdk_screen_get_rgba_visual(screen_);
    const bool cut = !(see_through && gdk_screen_is_composited(screen_));
    if (announced_ && cut == cut_) return;
    cut_ = cut;
    announced_ = true;
    if (!cut) {
        log_line("[quorvel] the desktop composites windows: the bar is see-through");
    } else if (can_cut_) {
        log_line("[quorvel] the desktop does not composite windows: the bar is cut to its pill");
    } else {
        log_line(
            "[quorvel] the desktop does not composite windows and the display cannot cut them to a shape: the "
            "bar shows on a black box");
    }
    apply();
    // What lay outside the cut was never painted into the window.
    if (!cut) gtk_widget_queue_draw(bar_.get());
}

gboolean BarShape::on_view_drawn(GtkWidget *, cairo_t * cr, gpointer self) {
    auto * shape = static_cast<BarShape *>(self);
    shape->read_painted(cr);
    // Set before this frame is copied into the window: the display receives them together.
    if (shape->cut_) {
        shape->show_backdrop();
        shape->apply();
    }
    return FALSE;
}

void BarShape::read_painted(cairo_t * cr) {
    std::unique_ptr<cairo_rectangle_list_t, CairoRectanglesFree> clip(cairo_copy_clip_rectangle_list(cr));
    if (clip->status != CAIRO_STATUS_SUCCESS) return;
    // The view draws on the frame's buffer; reading it back through the view's own transform
    // gives the view's pixels whatever the buffer's place and scale.
    cairo_matrix_t to_buffer;
    cairo_get_matrix(cr, &to_buffer);
    std::unique_ptr<cairo_pattern_t, CairoPatternFree> painted(
        cairo_pattern_create_for_surface(cairo_get_group_target(cr)));
    cairo_pattern_set_matrix(painted.get(), &to_buffer);
    std::vector<ScreenRect> areas;
    for (int i = 0; i < clip->num_rectangles; ++i) {
        const cairo_rectangle_t & r = clip->rectangles[i];
        const ScreenRect area = whole_pixels(r.x, r.y, r.width, r.height);
        if (area.width <= 0 || area.height <= 0) continue;
        areas.push_back(area);
        std::unique_ptr<cairo_surface_t, CairoSurfaceFree> copy(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width, area.height));
        {
            std::unique_ptr<cairo_t, CairoFree> c(cairo_create(copy.get()));
            cairo_translate(c.get(), -area.x, -area.y);
            cairo_set_operator(c.get(), CAIRO_OPERATOR_SOURCE);
            cairo_set_source(c.get(), painted.get());
            cairo_paint(c.get());
        }
        cairo_surface_flush(copy.get());
        const uint8_t * data = cairo_image_surface_get_data(copy.get());
        if (data) mask_.read(area, data, cairo_image_surface_get_stride(copy.get()));
    }
    keep_backdrop(areas, painted.get());
}

void BarShape::keep_backdrop(const std::vector<ScreenRect> & areas, cairo_pattern_t * painted) {
    GdkWindow * window = gtk_widget_get_window(bar_.get());
    if (!can_cut_ || !window || !GDK_IS_X11_WINDOW(window)) return;
    if (!backdrop_) {
        // On the display, of the window's depth: what the display fills the window from.
        std::unique_ptr<cairo_surface_t, SurfaceFree> made(
            gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR_ALPHA, mask_.width(), mask_.height()));
        if (cairo_surface_get_type(made.get()) != CAIRO_SURFACE_TYPE_XLIB) return;
        std::unique_ptr<cairo_t, CairoFree> c(cairo_create(made.get()));
        cairo_set_operator(c.get(), CAIRO_OPERATOR_CLEAR);
        cairo_paint(c.get());
        backdrop_ = std::move(made);
    }
    std::unique_ptr<cairo_t, CairoFree> c(cairo_create(backdrop_.get()));
    for (const ScreenRect & area : areas) cairo_rectangle(c.get(), area.x, area.y, area.width, area.height);
    cairo_set_operator(c.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source(c.get(), painted);
    cairo_fill(c.get());
    cairo_surface_flush(backdrop_.get());
}

void BarShape::show_backdrop() {
    GdkWindow * window = gtk_widget_get_window(bar_.get());
    if (!backdrop_ || !window || !GDK_IS_X11_WINDOW(window)) return;
    // Again at each frame: the display may have copied the pixmap's pixels when it was set.
    x11::set_window_backdrop(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window),
                             cairo_xlib_surface_get_drawable(backdrop_.get()));
}

void BarShape::apply() {
    GdkWindow * window = gtk_widget_get_window(bar_.get());
    if (!can_cut_ || !window || !GDK_IS_X11_WINDOW(window)) return;
    Display * display = GDK_WINDOW_XDISPLAY(window);
    const Window xid = GDK_WINDOW_XID(window);
    if (!cut_) {
        if (shown_) {
            x11::uncut_window(display, xid);
            x11::clear_window_backdrop(display, xid);
        }
        shown_.reset();
        return;
    }
    std::vector<ScreenRect> rects = mask_.rectangles();
    if (shown_ == rects) return;
    if (!shown_) {
        x11::cut_window(display, xid, rects);
    } else {
        const IgnoredXErrors trap(gdk_window_get_display(window));  // a frame may go away meanwhile
        const std::vector<x11::ShapedAncestor> frames = x11::shaped_ancestors(display, xid);
        const std::vector<ScreenRect> gone = left_out(*shown_, rects);
        const std::vector<ScreenRect> added = left_out(rects, *shown_);
        // Out of the frames first, so that what lies below shows there at once rather than a
        // frame's own background; into them after the window, so that what they uncover comes
        // from the backdrop.
        for (const x11::ShapedAncestor & frame : frames) x11::take_from_ancestor(display, frame, gone);
        x11::cut_window(display, xid, rects);
        for (const x11::ShapedAncestor & frame : frames) x11::add_to_ancestor(display, frame, added);
    }
    shown_ = std::move(rects);
}

}  // namespace quorvel
