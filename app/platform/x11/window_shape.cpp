#include "window_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#undef Status

namespace quorvel::x11 {

bool has_window_shapes(_XDisplay * display) {
    int event_base = 0;
    int error_base = 0;
    return XShapeQueryExtension(display, &event_base, &error_base) != 0;
}

void cut_window(_XDisplay * display, unsigned long window, const std::vector<ScreenRect> & rects) {
    std::vector<XRectangle> xrects;
    xrects.reserve(rects.size());
    for (const ScreenRect & r : rects) {
        xrects.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                          static_cast<unsigned short>(r.height)});
    }
    // YXBanded: the rectangles come top to bottom, left to right, in bands of equal rows.
    XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, xrects.data(), static_cast<int>(xrects.size()),
                            ShapeSet, YXBanded);
}

void uncut_window(_XDisplay * display, unsigned long window) {
    XShapeCombineMask(display, window, ShapeBounding, 0, 0, None, ShapeSet);
}

}  // namespace quorvel::x11
