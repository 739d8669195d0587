"""Failures a user meets: each shows its text on the page and leaves its record in the log."""

import unittest

from harness.scenario import Scenario

STATUS_FAILED = ("The installed client could not report its state. Choose Connect to update it "
                 "and continue setup.")


class Failures(Scenario):
    def connect(self):
        self.start_app()
        self.expect("See this computer from any browser.")
        self.press("Connect this computer")

    def test_release_server_down(self):
        catalog = f"{self.config['downloads_origin']}/lanternfield/channels/stable.json"
        self.connect()
        error = self.expect_containing(f"lanternfield install: cannot read {catalog}")
        self.expect("Connect this computer")
        self.assertTrue(self.find("Connect this computer").enabled, "the user can try again")
        [record] = self.records("Install failed.")
        self.assertEqual(record["scope"], "setup")
        self.assertEqual(record["error"]["name"], "InstallError")
        # curl's line and the script's own, which the page shows as one run of text.
        self.assertEqual(" ".join(record["error"]["message"].split()), error.label)
        self.assertEqual(len(record["error"]["message"].splitlines()), 2)
        self.assertEqual(record["status"], 1)
        self.assertIsNone(self.sandbox.installed_version())

    def test_up_fails_with_its_last_error_line(self):
        last_line = "This computer belongs to another account."
        self.serve_release(self.config["version"])
        self.sandbox.set_client_state(
            {"outcomes": {"up": {"exit": 4, "stderr": last_line}}})
        self.connect()
        self.expect(last_line)
        self.expect("See this computer from any browser.", "Connect this computer")
        [record] = self.records("Setup failed.")
        self.assertEqual((record["error"]["name"], record["error"]["message"]),
                         ("SetupError", last_line))
        self.assertEqual(record["status"], 4)
        self.assertEqual(self.sandbox.opened(), [], "no sign-in without up's hand-off")

    def test_status_fails(self):
        self.install_client(self.config["version"])
        self.sandbox.set_client_state({"outcomes": {"status": {"exit": 3}}})
        self.assertEqual(len(STATUS_FAILED), 96)
        self.start_app()
        self.expect("Setup needs attention.", STATUS_FAILED, "Connect this computer")
        records = self.records("Status failed.")
        self.assertGreaterEqual(len(records), 1)
        self.assertEqual(records[0]["status"], 3)
        self.assertEqual(records[0]["scope"], "setup")


if __name__ == "__main__":
    unittest.main()
