"""First run: no client yet; Connect installs it, signs in through the browser, shows the code and
the permissions, and ends connected; Open screens then opens the cloud service."""

import os
import re
import socket
import unittest

from harness.scenario import Scenario

GREEN = (0x50, 0x91, 0x6A)


ROWS = ("Screen Recording", "Accessibility", "Apps run as administrator")


def near(colour, target, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


class FirstRun(Scenario):
    def permission_rows(self):
        """{row label: value} of the permission rows shown; a row reads its label, then its value."""
        rows = {}
        for node in self.page.nodes():
            label, _, value = node.label.partition("\n")
            if label in ROWS:
                rows[label] = value.strip()
        return rows

    def green_mark(self, state):
        shot = self.shot(state.label)
        colours = self.desktop.pixels(shot, state.x - 4, state.y, 20, state.height)
        return any(near(colour, GREEN) for colour, _ in colours), shot

    def test_connect_then_open_screens(self):
        cloud = self.config["cloud_origin"]
        # The app's own version: no later start hands over to this release.
        self.serve_release(self.config["version"])
        finish_up = os.path.join(self.folder, "finish-up")
        self.sandbox.set_client_state({"outcomes": {"up": {"pause": finish_up}}})

        self.start_app()
        state = self.expect("See this computer from any browser.", "Connect this computer",
                            socket.gethostname())[0]
        self.assertEqual(self.permission_rows(), {}, "no permissions before signing in")
        self.assertFalse(self.green_mark(state)[0], "no green mark before connecting")

        self.press("Connect this computer")
        self.expect("Finish signing in in your browser.")
        code = self._check(lambda: next((node for node in self.page.nodes()
                                         if re.fullmatch(r"[A-Z]{5}-[A-Z]{5}", node.label)), None),
                           "the sign-in code")
        rows = self._check(self.permission_rows, "the permission rows")
        self.assertEqual(rows, {"Screen Recording": "Allowed", "Accessibility": "Allowed"})
        self.assertFalse(self.find("Connect this computer").enabled, "disabled while connecting")
        self.assertEqual(self.sandbox.installed_version(), self.config["version"])
        self.assertEqual(self.sandbox.opened(), [f"{cloud}/connect?code={code.label}"])

        open(finish_up, "w").close()
        state = self.expect("Connected. Your screen is ready.", "Open screens")[0]
        self.assertIsNone(self.find(code.label), "the code goes once setup ends")
        # The green mark stands at the start of the state line, before its text.
        green, shot = self.green_mark(state)
        self.assertTrue(green, f"no green mark at the state line in {shot}")

        self.press("Open screens")
        self._check(lambda: len(self.sandbox.opened()) == 2, "the opener asked again")
        self.assertEqual(self.sandbox.opened()[1], cloud)
        self.expect("Connected. Your screen is ready.", "Open screens")


if __name__ == "__main__":
    unittest.main()
