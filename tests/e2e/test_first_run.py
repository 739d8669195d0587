"""First run: no client yet; Connect installs it, signs in through the browser, shows the code and
the permissions, and ends connected; Open screens then opens the cloud service."""

import os
import re
import socket
import unittest

from harness.scenario import Scenario
from harness.services import wait_for

GREEN = (0x50, 0x91, 0x6A)


def near(colour, target, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


class FirstRun(Scenario):
    def test_connect_then_open_screens(self):
        cloud = self.config["cloud_origin"]
        # The app's own version: no later start hands over to this release.
        self.serve_release(self.config["version"])
        finish_up = os.path.join(self.folder, "finish-up")
        self.sandbox.set_client_state({"outcomes": {"up": {"pause": finish_up}}})

        self.start_app()
        self.expect("See this computer from any browser.", "Connect this computer",
                    socket.gethostname())
        self.assertIsNone(self.find("Screen Recording"), "no permissions before signing in")

        self.press("Connect this computer")
        self.expect("Finish signing in in your browser.")
        code = self._check(lambda: next((node for node in self.page.nodes()
                                         if re.fullmatch(r"[A-Z]{5}-[A-Z]{5}", node.label)), None),
                           "the sign-in code")
        self.expect("Screen Recording", "Accessibility")
        self.assertIsNone(self.find("Apps run as administrator"), "only the rows the service needs")
        self.assertEqual([node.label for node in self.page.nodes() if node.label == "Allowed"],
                         ["Allowed", "Allowed"])
        self.assertFalse(self.find("Connect this computer").enabled, "disabled while connecting")
        self.assertEqual(self.sandbox.installed_version(), self.config["version"])
        self.assertEqual(self.sandbox.opened(), [f"{cloud}/connect?code={code.label}"])

        open(finish_up, "w").close()
        state = self.expect("Connected. Your screen is ready.", "Open screens")[0]
        self.assertIsNone(self.find(code.label), "the code goes once setup ends")
        # The green mark stands left of the text.
        shot = self.shot("connected")
        colours = self.desktop.pixels(shot, state.x - 20, state.y, 20, state.height)
        self.assertTrue(any(near(colour, GREEN) for colour, _ in colours),
                        f"no green mark beside the state line in {shot}: {colours}")

        self.press("Open screens")
        self.assertTrue(wait_for(lambda: len(self.sandbox.opened()) == 2, 30),
                        f"the opener got {self.sandbox.opened()}; see {self.shot('open screens')}")
        self.assertEqual(self.sandbox.opened()[1], cloud)
        self.expect("Connected. Your screen is ready.", "Open screens")


if __name__ == "__main__":
    unittest.main()
