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

// Shows the whole window again.
void uncut_window(_XDisplay * display, unsigned long window);

}  // namespace quorvel::x11
