// The program's two windows: the hub ("main", hub.html) and the floating bar ("bar", bar.html).
#pragma once

#include <gtk/gtk.h>

#include "bridge.h"

namespace quorvel {

// 900 by 620, at least 640 by 420, shown and focused. Closing it leaves the program running.
GtkWidget * create_main_window(Bridge & bridge);

// 280 by 44, hidden, undecorated, transparent, fixed size, above other windows, out of the task
// bar and pager, never focused.
GtkWidget * create_bar_window(Bridge & bridge);

// Moves the bar into the primary monitor's work area and lets clicks pass through it; does
// neither when the monitor or the bar's size cannot be had.
void place_bar(GtkWidget * bar);

}  // namespace quorvel
