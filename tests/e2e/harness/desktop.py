"""A desktop of its own: an X server, a session bus with the accessibility bus behind it, and the
pointer, keyboard and screen a person uses. No window manager runs, so a window sits at 0,0."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from Xlib import X, display as xdisplay, protocol

SCREEN = "1024x768x24"


def read_fd_line(fd, what, deadline=30):
    """One line a starting server writes to fd, or an error when it writes none in time."""
    import select
    data = b""
    end = time.monotonic() + deadline
    while not data.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"{what} did not start within {deadline} s")
        chunk = os.read(fd, 256)
        if not chunk:
            raise RuntimeError(f"{what} ended while starting")
        data += chunk
    os.close(fd)
    return data.decode().strip()


class Desktop:
    """Xvfb and a session bus whose services see HOME and the runtime folder of env."""

    def __init__(self, env):
        self.runtime = tempfile.mkdtemp(prefix="lf-e2e-")
        os.chmod(self.runtime, 0o700)
        self.env = dict(env, XDG_RUNTIME_DIR=self.runtime)
        self._procs = []
        try:
            self._start_x()
            self._start_bus()
        except BaseException:
            self.close()
            raise

    def _start_x(self):
        read, write = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN, "-nolisten", "tcp"],
            pass_fds=[write], env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        self._procs.append(proc)
        self.display = ":" + read_fd_line(read, "Xvfb")
        self.env["DISPLAY"] = self.display
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("XAUTHORITY", None)

    def _start_bus(self):
        read, write = os.pipe()
        # Its own process group: the services it starts on demand (the accessibility bus and its
        # registry) go with it when the desktop closes.
        proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", f"--print-address={write}"],
            pass_fds=[write], env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        self._procs.append(proc)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_fd_line(read, "dbus-daemon")

    def close(self):
        for proc in reversed(self._procs):
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self._procs = []
        shutil.rmtree(self.runtime, ignore_errors=True)

    # What a person does.

    def _xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL)

    def click(self, x, y):
        # Without --sync: that waits for the pointer to move, forever when it is there already.
        self._xdotool("mousemove", str(x), str(y), "click", "1")

    def key(self, *keys):
        self._xdotool("key", "--delay", "50", *keys)

    def _capture(self, path, width, height):
        subprocess.run(["import", "-display", self.display, "-window", "root", "-crop",
                        f"{width}x{height}+0+0", "+repage", path],
                       env=self.env, check=True, timeout=30, stderr=subprocess.DEVNULL)
        # The pixels' digest and whether they hold more than one colour.
        out = subprocess.run(["identify", "-format", "%# %k", path], check=True, timeout=30,
                             capture_output=True, text=True).stdout.split()
        return out[0], int(out[1]) > 1

    def screenshot(self, path, width, height, settle=5):
        """The window's corner of the screen as a PNG, once it has settled: the web view paints a
        moment after its accessibility tree changes, so this waits until two captures in a row
        show the same picture, and not an empty one, for settle seconds at the most."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        end = time.monotonic() + settle
        last = None
        while True:
            digest, painted = self._capture(path, width, height)
            if (painted and digest == last) or time.monotonic() >= end:
                return path
            last = digest
            time.sleep(0.1)

    def pixels(self, path, x, y, width, height):
        """The colours of one area of a screenshot as (r, g, b) tuples with their counts."""
        out = subprocess.run(
            ["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8",
             "-format", "%c", "histogram:info:-"],
            check=True, timeout=30, capture_output=True, text=True).stdout
        colours = []
        for line in out.splitlines():
            count, _, rest = line.strip().partition(":")
            rgb = rest.strip().split(")")[0].lstrip("(").split(",")[:3]
            colours.append((tuple(int(float(v)) for v in rgb), int(count)))
        return colours

    def close_window(self, title):
        """What a window manager sends when a person presses a window's close button."""
        with_display = xdisplay.Display(self.display)
        try:
            window = self._find_window(with_display, with_display.screen().root, title)
            if window is None:
                raise RuntimeError(f"no window named {title!r}")
            protocols = with_display.intern_atom("WM_PROTOCOLS")
            delete = with_display.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(
                window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
            with_display.flush()
        finally:
            with_display.close()

    def _find_window(self, conn, window, title):
        try:
            if window.get_wm_name() == title:
                return window
            children = window.query_tree().children
        except Exception:  # a window that went away meanwhile
            return None
        for child in children:
            found = self._find_window(conn, child, title)
            if found is not None:
                return found
        return None
