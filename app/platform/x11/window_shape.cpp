/*
 * Edits the bounding shape and background of a window through Xlib, and carries shape changes on
 * to the shaped windows above it. shaped_ancestors walks up the window tree and yields each such
 * window with an offset, which add_to_ancestor and take_from_ancestor use to place rectangles
 * given in the window's own coordinates. No state is kept, so the offsets hold only until a window
 * in the chain moves.
 */
#include "window_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <memory>

#undef Status

namespace quorvel::x11 {

namespace {

struct XFreeDeleter {
    void operator()(Window * windows) const { XFree(windows); }
};

// XRectangle has 16-bit fields and the casts do not clamp: positions must fit a short, sizes an
// unsigned short.
std::vector<XRectangle> x_rectangles(const std::vector<ScreenRect> & rects) {
    std::vector<XRectangle> xrects;
    xrects.reserve(rects.size());
    for (const ScreenRect & r : rects) {
        xrects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                          static_cast<unsigned short>(r.height)});
    }
    return xrects;
}

void combine_with_ancestor(_XDisplay * display, const ShapedAncestor & ancestor, const std::vector<ScreenRect> & rects,
                           int operation) {
    if (rects.empty()) return;
    std::vector<XRectangle> xrects = x_rectangles(rects);
    // The offset moves the rectangles into the ancestor's coordinates: with the window at (4, 20),
    // one at (10, 5) lands at (14, 25). Unsorted, because no order is asked of the caller.
    XShapeCombineRectangles(display, ancestor.window, ShapeBounding, ancestor.x, ancestor.y, xrects.data(),
                            static_cast<int>(xrects.size()), operation, Unsorted);
}

}  // namespace

bool has_window_shapes(_XDisplay * display) {
    int event_base = 0;
    int error_base = 0;
    return XShapeQueryExtension(display, &event_base, &error_base) != 0;
}

void cut_window(_XDisplay * display, unsigned long window, const std::vector<ScreenRect> & rects) {
    // An empty list is sent too, unlike in combine_with_ancestor: setting zero rectangles is what
    // hides every pixel.
    std::vector<XRectangle> xrects = x_rectangles(rects);
    // YXBanded: the rectangles come top to bottom, left to right, in bands of equal rows.
    XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, xrects.data(), static_cast<int>(xrects.size()),
                            ShapeSet, YXBanded);
}

std::vector<ShapedAncestor> shaped_ancestors(_XDisplay * display, unsigned long window) {
    std::vector<ShapedAncestor> found;
    for (Window child = window;;) {
        Window root = None;
        Window parent = None;
        Window * children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, child, &root, &parent, &children, &count)) return found;
        const std::unique_ptr<Window, XFreeDeleter> owned(children);
        // The walk ends below the root window, which is never listed.
        if (parent == None || parent == root) return found;
        Bool bounding = False;
        Bool clip = False;
        int bx = 0, by = 0, cx = 0, cy = 0;
        unsigned int bw = 0, bh = 0, cw = 0, ch = 0;
        int x = 0;
        int y = 0;
        Window below = None;
        // An ancestor without a bounding shape is passed over but the walk goes on. Translating
        // from the window itself gives the whole offset, with no summing over levels.
        if (XShapeQueryExtents(display, parent, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) && bounding &&
            XTranslateCoordinates(display, window, parent, 0, 0, &x, &y, &below)) {
            found.push_back({parent, x, y});
        }
        child = parent;
    }
}

void add_to_ancestor(_XDisplay * display, const ShapedAncestor & ancestor, const std::vector<ScreenRect> & rects) {
    combine_with_ancestor(display, ancestor, rects, ShapeUnion);
}

void take_from_ancestor(_XDisplay * display, const ShapedAncestor & ancestor, const std::vector<ScreenRect> & rects) {
    combine_with_ancestor(display, ancestor, rects, ShapeSubtract);
}

void set_window_backdrop(_XDisplay * display, unsigned long window, unsigned long pixmap) {
    XSetWindowBackgroundPixmap(display, window, pixmap);
}

void clear_window_backdrop(_XDisplay * display, unsigned long window) { XSetWindowBackground(display, window, 0); }

void uncut_window(_XDisplay * display, unsigned long window) {
    // A mask of None removes the shape altogether, whereas an empty rectangle list would leave an
    // empty one.
    XShapeCombineMask(display, window, ShapeBounding, 0, 0, None, ShapeSet);
}

}  // namespace quorvel::x11
