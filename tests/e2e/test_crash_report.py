"""A crash report that an earlier process left unsent is posted at the next start, once."""

import glob
import os
import select
import signal
import subprocess
import unittest

from harness.scenario import Scenario
from harness.services import wait_for


class CrashReport(Scenario):
    def leave_pending_report(self):
        """Runs a process that records a fatal error and kills it while its post stalls."""
        self.log_service.hanging = True
        helper = subprocess.Popen([self.config["crash_helper"]], env=self.sandbox.env,
                                  stdout=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([helper.stdout], [], [], 30)
            self.assertEqual(helper.stdout.readline() if ready else "", "recorded\n")
            pending = os.path.join(self.sandbox.reports_folder, "*.jsonl")
            self.assertTrue(wait_for(lambda: glob.glob(pending) and self.log_service.held(), 30),
                            "the helper neither left a report nor began to post it")
        finally:
            helper.send_signal(signal.SIGKILL)
            helper.wait()
            helper.stdout.close()
        self.log_service.hanging = False
        [report] = glob.glob(pending)
        with open(report, "rb") as contents:
            return report, contents.read()

    def test_pending_report_is_posted_once_at_next_start(self):
        report, body = self.leave_pending_report()
        self.assertIn(b'"The window could not be created."', body)
        self.assertEqual(self.log_service.posts(), [])

        self.start_app()
        self.wait_for_first_status()
        self.assertTrue(wait_for(lambda: self.log_service.posts() and not os.path.exists(report),
                                 30), f"posts: {self.log_service.posts()}")
        [post] = self.log_service.posts()
        self.assertEqual(post.target, "/v1/reports?product=lanternfield")
        self.assertEqual(post.content_type, "text/plain")
        self.assertEqual(post.body, body)

        # A further start finds nothing left to send.
        self.assertEqual(self.close_window(), 0)
        self.start_app("app-2")
        self.wait_for_first_status()
        self.assertEqual(len(self.log_service.posts()), 1)
        self.assertEqual(os.listdir(self.sandbox.reports_folder), [])


if __name__ == "__main__":
    unittest.main()
