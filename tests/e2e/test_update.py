"""Update: the release server offers a newer release; after the first check the page offers it,
and choosing it installs it and hands over to that release's app."""

import os
import unittest

from harness.scenario import Scenario
from harness.services import wait_for

NEWER = "0.5.0"
# The newer release's app: records how it was started instead of showing a window.
NEWER_APP = """#!/bin/sh
printf '%s\\n' "$0" "$$" "$(cut -d' ' -f6 /proc/$$/stat)" >'{record}'
"""


class Update(Scenario):
    def test_update_hands_over_to_the_newer_app(self):
        self.install_client(self.config["version"])
        started = os.path.join(self.folder, "newer-app-started")
        newer_app = os.path.join(self.folder, "newer-app")
        with open(newer_app, "w") as script:
            script.write(NEWER_APP.format(record=started))
        self.serve_release(NEWER, app=newer_app)

        self.start_app()
        self.wait_for_first_status()
        # The first check comes 15 s after start.
        self.press(f"Update to {NEWER}", deadline=45)

        self.assertEqual(self.wait_for_exit(deadline=60), 0, self.app.tail())
        self.assertTrue(wait_for(lambda: os.path.exists(started), 30), "the newer app never ran")
        with open(started) as record:
            path, pid, session = record.read().split()
        self.assertEqual(path, os.path.join(self.sandbox.client_root, "versions", NEWER,
                                            "Lanternfield.app", "lanternfield-gui"))
        self.assertEqual(session, pid, "the newer app leads a session of its own")
        self.assertEqual(self.sandbox.installed_version(), NEWER)
        [record] = self.records("Started the newer setup app.")
        self.assertIs(record["started"], True)


if __name__ == "__main__":
    unittest.main()
