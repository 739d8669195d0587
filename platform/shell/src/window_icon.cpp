/*
 * Hands a GTK window an icon made from raw RGBA bytes by writing them into the window's X11
 * _NET_WM_ICON property. set_window_icon checks the buffer size, then connects apply to run after
 * "realize", because the X11 surface exists only from then on. apply repacks the bytes into the
 * property's layout. Builds without X11 compile apply to a function that does nothing.
 */
#include "window_icon.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>
#endif

#include <vector>

namespace platform::shell {
namespace {

#ifdef GDK_WINDOWING_X11
// _NET_WM_ICON: width, height, then one ARGB value a pixel, each in a C long.
void apply(GtkWindow* window, const RgbaIcon& icon) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    // A window on another backend, such as Wayland, gets no icon and nothing is written.
    if (surface == nullptr || !GDK_IS_X11_SURFACE(surface))
        return;
    std::vector<unsigned long> data{static_cast<unsigned long>(icon.width),
                                    static_cast<unsigned long>(icon.height)};
    // Each RGBA quadruple becomes one ARGB value: bytes R=0x10, G=0x20, B=0x30, A=0xff give
    // 0xff102030. The elements are unsigned long because Xlib reads format-32 data as C longs.
    for (std::size_t i = 0; i + 3 < icon.pixels.size(); i += 4)
        data.push_back(static_cast<unsigned long>(icon.pixels[i + 3]) << 24 |
                       static_cast<unsigned long>(icon.pixels[i]) << 16 |
                       static_cast<unsigned long>(icon.pixels[i + 1]) << 8 | icon.pixels[i + 2]);
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    // The count passed is the number of longs, not bytes: 2 + width × height.
    XChangeProperty(display, gdk_x11_surface_get_xid(surface),
                    XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
}
#else
void apply(GtkWindow*, const RgbaIcon&) {}
#endif

} // namespace

void set_window_icon(GtkWindow* window, const RgbaIcon& icon) {
    // The byte count must be exactly width × height × 4, so a 2×3 icon needs 24 bytes. Otherwise
    // no handler is connected at all.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return;
    // The icon lives in the session's context, which outlives the window.
    g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                               apply(GTK_WINDOW(w), *static_cast<const RgbaIcon*>(data));
                           }),
                           const_cast<RgbaIcon*>(&icon));
}

} // namespace platform::shell
