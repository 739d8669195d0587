"""Runs the app against the local stand-in client, release server and log service, in a sandbox
home under the build folder, so that the whole flow can be tried by hand on one machine:

1. The release server offers the app's own version. Connect installs the stand-in client from it,
   its up hands a sign-in URL to the system opener (a recording stand-in that says so here), shows
   a code and the permissions, and ends connected; then Open screens and Export logs.
2. Once the client is installed the release server offers a newer release whose app is a
   stand-in script. The app asks 15 s after it starts, so after closing the window the app starts
   again and offers "Update to <newer>"; choosing it installs that release and hands over.

With no display the app runs under an X server of its own; the script saves a screenshot once the
first status shows, says where, and ends."""

import os
import signal
import sys

from harness.app import App
from harness.desktop import Desktop
from harness.page import Page
from harness.sandbox import Sandbox
from harness.scenario import WINDOW, is_status_text, load_config
from harness.services import LogService, ReleaseServer, wait_for

NEWER = "0.4.9"
NEWER_APP = """#!/bin/sh
# The app of release {version} in this local run: a stand-in that only says it was started.
echo "scripts/run: the app of release {version} was started here (a stand-in script: $0)" >&2
"""


def say(text):
    print(f"scripts/run: {text}", flush=True)


def newer(a, b):
    return [int(p) for p in a.split(".")] > [int(p) for p in b.split(".")]


class Run:
    def __init__(self, fresh):
        self.config = load_config()
        self.folder = os.path.join(self.config["build"], "run")
        keep = not fresh and os.path.isdir(self.folder)
        self.sandbox = Sandbox(self.folder, keep=keep)
        installed = self.sandbox.installed_version()
        if installed and newer(installed, self.config["version"]):
            say(f"the sandbox holds release {installed}, to which the app would hand over at once; "
                "starting afresh")
            self.sandbox = Sandbox(self.folder)
        self.newer_app = os.path.join(self.folder, "newer-app")
        with open(self.newer_app, "w") as script:
            script.write(NEWER_APP.format(version=NEWER))
        self.release_server = None
        self.log_service = LogService(self.config)
        self.desktop = None if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY") \
            else Desktop(self.sandbox.env)

    def env(self):
        if self.desktop:
            return self.desktop.env
        env = dict(self.sandbox.env)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"):
            if name in os.environ:
                env[name] = os.environ[name]
        # The display's key stays where the user's own home keeps it.
        real_key = os.path.join(os.path.expanduser("~"), ".Xauthority")
        env["XAUTHORITY"] = os.environ.get("XAUTHORITY", real_key)
        return env

    def serve(self, version, app=None):
        if self.release_server:
            self.release_server.stop()
        self.release_server = ReleaseServer(self.config, self.sandbox, version, app)
        say(f"the release server at {self.config['downloads_origin']} offers release {version}")

    def close(self):
        if self.release_server:
            self.release_server.stop()
        self.log_service.stop()
        if self.desktop:
            self.desktop.close()

    def screenshot_first_status(self, app):
        page = Page(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        try:
            shown = wait_for(lambda: any(is_status_text(n.label) for n in page.nodes()), 60, 0.2)
            path = self.desktop.screenshot(os.path.join(self.folder, "first-status.png"), *WINDOW)
        finally:
            page.close()
        if not shown:
            say(f"the page showed no status within 60 s; the screen is in {path}")
            return 1
        say(f"no display here: the app ran under an X server of its own; the window with its "
            f"first status is in {path}")
        say("run scripts/run on a desktop to click through the flow")
        return 0

    def run_app(self, name):
        app = App(self.config, self.env(), self.folder, name, terminal=not self.desktop)
        say(f"the app runs (pid {app.pid})")
        try:
            if self.desktop:
                return self.screenshot_first_status(app), None
            while app.poll() is None:
                # Offer the newer release as soon as Connect has installed the client, so that
                # the app's first check may already find it.
                if self.release_server.version != NEWER and self.sandbox.installed_version():
                    self.serve(NEWER, self.newer_app)
                wait_for(lambda: app.poll() is not None, 1)
            return None, app.poll()
        finally:
            app.stop()

    def main(self):
        say(f"sandbox home {self.sandbox.home}; the app's log is in {self.sandbox.log_folder}")
        say(f"crash reports go to a log service at {self.config['log_service_origin']}")
        say(f"the system opener is a recording stand-in: it says here what it was asked to open, "
            f"and logs it to {self.sandbox.opened_log}")
        if self.sandbox.installed_version():
            self.serve(NEWER, self.newer_app)
        else:
            self.serve(self.config["version"])
        if self.desktop:
            done, _ = self.run_app("app")
            return done
        if not self.sandbox.installed_version():
            say("press Connect this computer: the install script installs the stand-in client "
                "from the release server, and its up hands a sign-in URL to the system opener")
        say("close the window to go on to the update; press Ctrl-C here to stop")
        _, status = self.run_app("app")
        if status == 0 and self.sandbox.installed_version() == NEWER:
            return self.handed_over()
        if self.sandbox.installed_version() is None:
            say("the window was closed before Connect installed the client; run scripts/run again")
            return 0
        if self.release_server.version != NEWER:
            self.serve(NEWER, self.newer_app)
        say(f"the app starts again: 15 s after it starts it finds release {NEWER} and shows "
            f"'Update to {NEWER}'")
        _, status = self.run_app("app-again")
        if status == 0 and self.sandbox.installed_version() == NEWER:
            return self.handed_over()
        say(f"the app ended with status {status}")
        return 0

    def handed_over(self):
        say(f"the app installed release {NEWER}, handed over to its app and ended with status 0; "
            "scripts/run --fresh starts over")
        return 0


def main():
    fresh = "--fresh" in sys.argv[1:]
    if set(sys.argv[1:]) - {"--fresh"}:
        print("usage: scripts/run [--fresh]", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    run = Run(fresh)
    try:
        return run.main()
    except KeyboardInterrupt:
        return 130
    finally:
        posts = run.log_service.posts()
        if posts:
            say(f"the log service received {len(posts)} crash report(s)")
        run.close()


if __name__ == "__main__":
    sys.exit(main())
