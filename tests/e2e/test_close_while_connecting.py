"""Closing the window while the client's up runs: the app ends with every process it started, and
the next start connects in a fresh process with its log intact."""

import json
import unittest

from harness.app import command_line, still_running
from harness.scenario import Scenario
from harness.services import wait_for


class CloseWhileConnecting(Scenario):
    def up_running(self):
        return next((pid for pid in self.app.descendants()
                     if command_line(pid)[1:3] == ["up", "--cloud"]), None)

    def test_close_while_up_runs(self):
        self.serve_release(self.config["version"])
        self.sandbox.set_client_state({"outcomes": {"up": {"delay": 600}}})
        self.start_app()
        self.press("Connect this computer")
        self.expect("Preparing this computer…")
        self._check(self.up_running, "the client's up running", deadline=60)
        started = self.app.descendants()
        first_pid = self.app.pid

        self.assertEqual(self.close_window(), 0, self.app.tail())
        left = wait_for(lambda: not still_running(started), 30)
        self.assertTrue(left, "still running: " + "; ".join(
            " ".join(command_line(pid)) for pid in still_running(started)))

        self.sandbox.set_client_state({})
        self.start_app("app-2")
        self.expect("See this computer from any browser.")
        self.press("Connect this computer")
        self.expect("Connected. Your screen is ready.", "Open screens")

        starts = []
        for line in self.sandbox.log_lines():
            record = json.loads(line)  # every line whole
            if record["msg"] == "Session started.":
                starts.append(record["pid"])
        self.assertEqual(starts, [first_pid, self.app.pid])


if __name__ == "__main__":
    unittest.main()
