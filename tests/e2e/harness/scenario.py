"""The frame of every scenario: a sandbox home, a desktop, the servers, the app, and steps that
look at the page, act on it as a person does and leave a screenshot each."""

import json
import os
import re
import subprocess
import sys
import unittest

from .app import App
from .desktop import Desktop
from .page import Page
from .sandbox import Sandbox
from .services import LogService, ReleaseServer, wait_for

WINDOW = (420, 460)
# What the state line reads once a status answer has been rendered.
STATUS_TEXTS = {"See this computer from any browser.", "Connected. Your screen is ready.",
                "This computer is not connected.", "Setup needs attention."}
# How long the page may take to show what a step expects: generous, since a loaded CI machine
# starts WebKit's processes slowly; a step that passes returns as soon as its text shows.
DEADLINE = 30


def is_status_text(label):
    return label in STATUS_TEXTS or (label.startswith("Allow ")
                                     and label.endswith(" to finish connecting."))


def load_config():
    with open(os.environ["LANTERNFIELD_E2E_CONFIG"]) as config:
        return json.load(config)


class Scenario(unittest.TestCase):
    """One scenario run in its own folder under the build folder: runs/<test>/."""

    maxDiff = None

    def setUp(self):
        self.config = load_config()
        self.folder = os.path.join(self.config["runs"], self.id().split(".", 1)[1])
        self.sandbox = Sandbox(self.folder)
        self.shots = os.path.join(self.folder, "shots")
        self._step = 0
        self.desktop = Desktop(self.sandbox.env)
        self.addCleanup(self.desktop.close)
        self.page = None
        self.app = None
        self.release_server = None
        self.log_service = LogService(self.config)
        self.addCleanup(self.log_service.stop)

    # Servers and the app.

    def serve_release(self, version, app=None):
        """Serves one release, replacing the one served so far."""
        self.stop_release_server()
        self.release_server = ReleaseServer(self.config, self.sandbox, version, app)
        self.addCleanup(self.stop_release_server)

    def stop_release_server(self):
        if self.release_server:
            self.release_server.stop()
            self.release_server = None

    def install_client(self, version):
        """Installs a release as the app's connect would, by running its install script."""
        self.serve_release(version)
        script = subprocess.run(["sh", self.config["install_script"]], env=self.sandbox.env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(script.returncode, 0, script.stderr)
        self.assertEqual(self.sandbox.installed_version(), version)

    def start_app(self, name="app"):
        self.app = App(self.config, self.desktop.env, self.folder, name)
        self.addCleanup(self.app.stop)
        if self.page is None:
            self.page = Page(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
            self.addCleanup(self.page.close)
        return self.app

    def wait_for_first_status(self):
        """Waits until the page has rendered its first status answer."""
        def rendered():
            return any(is_status_text(node.label) for node in self.page.nodes())
        self._check(rendered, "the first status rendered")

    # Steps.

    def shot(self, name):
        self._step += 1
        path = os.path.join(self.shots, f"{self._step:02d}-{re.sub(r'[^a-z0-9]+', '-', name.lower()).strip('-')}.png")
        return self.desktop.screenshot(path, *WINDOW)

    def _check(self, condition, what, deadline=DEADLINE):
        found = wait_for(condition, deadline, interval=0.2)
        path = self.shot(what)
        if not found:
            shown = [str(node) for node in self.page.nodes()] if self.page else []
            app = ""
            if self.app and self.app.poll() is not None:
                app = f"\nthe app ended with {self.app.poll()}:\n{self.app.tail()}"
            self.fail(f"{what}: not on the page; see {path}\nthe page shows:\n  "
                      + "\n  ".join(shown) + app)
        return found

    def find(self, label, nodes=None):
        for node in self.page.nodes() if nodes is None else nodes:
            if node.label == label:
                return node
        return None

    def expect(self, *labels, deadline=DEADLINE):
        """Waits until every label shows on the page at once; gives their nodes."""
        def all_shown():
            nodes = self.page.nodes()
            found = [self.find(label, nodes) for label in labels]
            return found if all(found) else None
        return self._check(all_shown, " + ".join(labels), deadline)

    def expect_containing(self, text, deadline=DEADLINE):
        """Waits until a node whose text holds text shows; gives it."""
        def shown():
            return next((node for node in self.page.nodes() if text in node.label), None)
        return self._check(shown, text[:60], deadline)

    def expect_gone(self, label, deadline=DEADLINE):
        self._check(lambda: self.find(label) is None, f"no {label}", deadline)

    def press(self, label, deadline=DEADLINE):
        """Clicks the enabled button that reads label."""
        def enabled():
            node = self.find(label)
            return node if node and node.enabled else None
        node = self._check(enabled, f"{label} enabled", deadline)
        self.desktop.click(*node.centre)
        return node

    def close_window(self):
        """Presses the window's close button and waits for the app to end. Under GTK 4.8 without a
        window manager the first close message is now and then never handled, the window staying
        idle; a person would press the button again, and so does this, twice at the most."""
        for attempt in range(3):
            self.desktop.close_window("Lanternfield")
            try:
                status = self.app.wait(timeout=10)
                if attempt:
                    print(f"the window closed at attempt {attempt + 1}", file=sys.stderr)
                return status
            except subprocess.TimeoutExpired:
                pass
        self.fail(f"the window never closed; see {self.shot('window stays')}")

    def wait_for_exit(self, deadline=DEADLINE):
        try:
            return self.app.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            self.fail(f"the app still runs after {deadline} s; see {self.shot('still running')}")

    def records(self, msg):
        return [record for record in self.sandbox.records() if record.get("msg") == msg]
