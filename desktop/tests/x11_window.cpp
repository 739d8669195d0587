/*
 * Starts a private Xvfb server and learns its display name through a pipe that Xvfb gets as
 * descriptor 3 via -displayfd. Tests can then find a viewable top-level window by the pid in its
 * _NET_WM_PID property and ask that window to close with WM_DELETE_WINDOW. Each query opens its
 * own connection, which DisplayPtr closes on return. The destructor terminates and reaps the
 * server.
 */
#include "x11_window.hpp"

#include <memory>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Passed to posix_spawnp so that Xvfb inherits this process's environment.
extern char** environ;

namespace lanternfield_gui::testing {
namespace {

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// Yields the pid only when the property is one 32-bit CARDINAL. Xlib hands back format-32 data as
// longs, which is why it is read through unsigned long. Any other shape, or a missing property,
// gives nullopt.
std::optional<pid_t> window_pid(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<pid_t> pid;
    if (type == XA_CARDINAL && format == 32 && count == 1) {
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    XFree(data);
    return pid;
}

// Searches only the root's direct children and takes the first viewable one whose pid matches, so
// an unmapped window with the same pid is passed over.
std::optional<Window> find(Display* display, pid_t pid) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) ==
        0) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (window_pid(display, children[i]) == pid &&
            XGetWindowAttributes(display, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            found = children[i];
        }
    }
    XFree(children);
    return found;
}

} // namespace

VirtualDisplay::VirtualDisplay() {
    int ends[2];
    // Both ends are close-on-exec; the dup2 onto descriptor 3 clears that flag for the copy only,
    // so only descriptor 3 reaches Xvfb.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"),
                    const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),
                    const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"),
                    const_cast<char*>("-screen"),
                    const_cast<char*>("0"),
                    const_cast<char*>("1024x768x24"),
                    nullptr};
    const int error = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // A pid of -1 keeps the destructor from signalling anything when the spawn failed.
    if (error != 0) {
        pid_ = -1;
        ::close(ends[0]);
        return;
    }
    // Xvfb writes the display's number once it accepts connections.
    std::string number;
    char c = 0;
    // Reading stops at the newline or at end of file. If Xvfb exits without writing, the read sees
    // end of file because this process has closed its write end, and name_ is left unset.
    while (::read(ends[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(ends[0]);
    if (!number.empty()) {
        name_ = ":" + number;
    }
}

VirtualDisplay::~VirtualDisplay() {
    // Only a positive pid is signalled, and waitpid reaps the server so no zombie stays behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<unsigned long> VirtualDisplay::wait_for_window(pid_t pid,
                                                             std::chrono::seconds limit) const {
    DisplayPtr display(XOpenDisplay(name_.c_str()));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 50 ms until the limit; a display that cannot be opened gives nullopt at once.
    while (display && std::chrono::steady_clock::now() < deadline) {
        if (auto window = find(display.get(), pid)) {
            return *window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

void VirtualDisplay::close_window(unsigned long window) const {
    DisplayPtr display(XOpenDisplay(name_.c_str()));
    if (!display) {
        return;
    }
    XEvent event{};
    // This is the close request a window manager sends. No reply is awaited, and whether the
    // window closes is up to its client.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    // Flushes so the event goes out before DisplayPtr closes the connection.
    XFlush(display.get());
}

} // namespace lanternfield_gui::testing
