"""The app's process and the processes it started."""

import os
import signal
import subprocess


def _stat(pid):
    """(parent pid, state letter, start time) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    return int(fields[1]), fields[0], int(fields[19])


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return [part.decode(errors="replace") for part in cmdline.read().split(b"\0") if part]
    except (FileNotFoundError, ProcessLookupError):
        return []


def descendants(root):
    """{pid: start time} of every living process below root."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (stat := _stat(int(entry))) and stat[1] != "Z":
            parents[int(entry)] = stat
    found = {}
    frontier = [root]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, _, started) in parents.items():
            if ppid == parent and pid not in found:
                found[pid] = started
                frontier.append(pid)
    return found


def still_running(processes):
    """The pids of processes ({pid: start time}) that still run: a zombie has ended."""
    left = []
    for pid, started in processes.items():
        stat = _stat(pid)
        if stat and stat[1] != "Z" and stat[2] == started:
            left.append(pid)
    return left


class App:
    def __init__(self, config, env, folder, name="app", terminal=False):
        """The app with its output in <folder>/<name>.out, or on this terminal."""
        os.makedirs(folder, exist_ok=True)
        self.output = os.path.join(folder, f"{name}.out")
        with open(os.devnull if terminal else self.output, "wb") as out:
            self._proc = subprocess.Popen([config["app"]], env=env, stdin=subprocess.DEVNULL,
                                          stdout=None if terminal else out,
                                          stderr=None if terminal else subprocess.STDOUT,
                                          start_new_session=True)
        self.pid = self._proc.pid

    def poll(self):
        return self._proc.poll()

    def wait(self, timeout):
        return self._proc.wait(timeout=timeout)

    def descendants(self):
        return descendants(self.pid)

    def stop(self):
        """Ends the app and whatever of its process group is left, for clean-up after a test."""
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait()
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def tail(self, lines=30):
        with open(self.output, errors="replace") as out:
            return "".join(out.readlines()[-lines:])
