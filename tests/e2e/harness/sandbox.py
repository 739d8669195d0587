"""A home of one run under the build folder, so that nothing touches the user's own files: XDG
folders with a Downloads folder, a recording system opener first on PATH, and the places where the
app and the stand-in client leave their files."""

import json
import os
import shutil

OPENER = """#!/bin/sh
# Stands in for the system opener: records what it was asked to open, one line a call.
printf '%s\\n' "$*" >>'{log}'
printf 'xdg-open (a recording stand-in) was asked to open %s\\n' "$*" >&2
"""


class Sandbox:
    def __init__(self, root, keep=False):
        """A fresh home at root, or with keep the one left there by an earlier run."""
        self.root = os.path.abspath(root)
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        self.downloads = os.path.join(self.home, "Downloads")
        self.opened_log = os.path.join(self.root, "opened.txt")
        self.certificate = os.path.join(self.root, "release-server-ca.pem")
        for folder in (self.bin, self.downloads, os.path.join(self.home, ".config")):
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as dirs:
            dirs.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as script:
            script.write(OPENER.format(log=self.opened_log))
        os.chmod(opener, 0o755)
        # Only what a desktop session would set; nothing of the caller's own session leaks in.
        self.env = {
            "HOME": self.home,
            "PATH": f"{self.bin}:/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "USER": os.environ.get("USER", "root"),
            "CURL_CA_BUNDLE": self.certificate,
        }

    @property
    def client_root(self):
        return os.path.join(self.home, ".local", "share", "lanternfield")

    @property
    def log_folder(self):
        return os.path.join(self.home, "Library", "Logs", "lanternfield")

    @property
    def reports_folder(self):
        return os.path.join(self.log_folder, "reports")

    def opened(self):
        """What the system opener was asked to open, in order."""
        try:
            with open(self.opened_log) as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def log_lines(self):
        """The app's own log file, line by line."""
        try:
            with open(os.path.join(self.log_folder, "gui.jsonl"), encoding="utf-8") as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def records(self):
        return [json.loads(line) for line in self.log_lines()]

    def set_client_state(self, state):
        """The stand-in client's state file, with its scripted outcomes."""
        os.makedirs(self.client_root, exist_ok=True)
        with open(os.path.join(self.client_root, "state.json"), "w") as out:
            json.dump(state, out)

    def installed_version(self):
        """The version folder the client link leads to, or None."""
        link = os.path.join(self.home, ".local", "bin", "lanternfield")
        if not os.path.exists(link):
            return None
        return os.path.basename(os.path.dirname(os.path.realpath(link)))
