#pragma once
// The window's own icon from RGBA pixels. GTK 4 takes icons only by theme name, so on X11 the
// pixels go straight into the window's _NET_WM_ICON property; elsewhere nothing is set.
#include "platform/shell/context.hpp"

typedef struct _GtkWindow GtkWindow;

namespace platform::shell {

// Gives `window` the icon once it is realized. Main thread.
void set_window_icon(GtkWindow* window, const RgbaIcon& icon);

} // namespace platform::shell
