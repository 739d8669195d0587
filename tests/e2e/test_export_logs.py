"""Export logs, with the keyboard: an archive of the logs lands in Downloads, the opener shows the
folder, and the button says so for a moment."""

import glob
import json
import os
import unittest
import zipfile

from harness.scenario import Scenario
from harness.services import wait_for


class ExportLogs(Scenario):
    def test_export_logs(self):
        self.start_app()
        self.wait_for_first_status()

        # A click on the page's background gives the window the keyboard; Tab then moves through
        # the page until the export button has the focus, and Return presses it.
        self.desktop.click(10, 10)
        def export_focused():
            node = self.find("Export logs")
            return node is not None and node.focused
        for _ in range(6):
            self.desktop.key("Tab")
            if wait_for(export_focused, 2):
                break
        else:
            self.fail(f"Tab never reached Export logs; see {self.shot('focus')}")
        self.desktop.key("Return")

        self.expect("Saved to Downloads")
        archives = glob.glob(os.path.join(self.sandbox.downloads, "lanternfield-logs-*.zip"))
        self.assertEqual(len(archives), 1, os.listdir(self.sandbox.downloads))
        with zipfile.ZipFile(archives[0]) as archive:
            self.assertIn("gui.jsonl", archive.namelist())
            first = json.loads(archive.read("gui.jsonl").decode().splitlines()[0])
        self.assertEqual(first["msg"], "Session started.")
        self.assertEqual(first["pid"], self.app.pid)
        self.assertEqual(self.sandbox.opened(), [self.sandbox.downloads])

        self.expect("Export logs")
        self.assertIsNone(self.find("Saved to Downloads"))


if __name__ == "__main__":
    unittest.main()
