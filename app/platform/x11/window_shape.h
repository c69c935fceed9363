// The bounding shape of a window: which of its pixels the screen shows. Set on the X connection
// of the toolkit that made the window, behind the toolkit's back, so that the toolkit still
// paints the whole window and the program can read what it painted.
#pragma once

#include <vector>

#include "shell/bar_placement.h"

struct _XDisplay;

namespace quorvel::x11 {

// Whether the display's server cuts windows to shapes (the X shape extension).
bool has_window_shapes(_XDisplay * display);

// Shows only the pixels of `rects` of the window (none at all when empty).
void cut_window(_XDisplay * display, unsigned long window, const std::vector<ScreenRect> & rects);

// An ancestor of a window with a bounding shape of its own, such as the frame a window manager puts
// around it, and where the window lies in it.
struct ShapedAncestor {
    unsigned long window;
    int x;
    int y;
};

// The window's shaped ancestors, nearest first. A window manager's frame copies the shape of the
// window it holds only once told of a change; until then it clips the window to the old shape and
// shows its own background where the new one no longer reaches.
std::vector<ShapedAncestor> shaped_ancestors(_XDisplay * display, unsigned long window);

// Adds `rects` of the window, in its own coordinates, to the ancestor's shape, or takes them out.
void add_to_ancestor(_XDisplay * display, const ShapedAncestor & ancestor, const std::vector<ScreenRect> & rects);
void take_from_ancestor(_XDisplay * display, const ShapedAncestor & ancestor, const std::vector<ScreenRect> & rects);

// Fills the pixels of the window the screen comes to show before the program has drawn them (a
// shape that grows, an ancestor's shape that follows it) from `pixmap`, of the window's size and
// depth, instead of the window's background colour.
void set_window_backdrop(_XDisplay * display, unsigned long window, unsigned long pixmap);

// Fills them with nothing again: transparent black where the window has an alpha channel.
void clear_window_backdrop(_XDisplay * display, unsigned long window);

// Shows the whole window again.
void uncut_window(_XDisplay * display, unsigned long window);

}  // namespace quorvel::x11
