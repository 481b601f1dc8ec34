"""Runs the tarnstock controller for the end-to-end tests and reads its output.

The controller reaches its daemons on free loopback ports through -H
x=HOST/CONTROL:PORT (the default port 5999 may be taken on the machine).
Its output is read back as the header line, the interval rows and the final
report lines. Only processes started here are ever signalled, by their id.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "daemon", "tests"))

from daemon_process import read_shared_file, wait_until  # noqa: E402  (after the path is set)

TARNSTOCK = os.environ.get(
    "TARNSTOCK", os.path.join(HERE, "..", "..", "build", "controller", "tarnstock"))

RUN_TIMEOUT = 60.0  # seconds for one controller run; generous for sanitizer builds

HEADER_LINE = re.compile(
    r"# Date: \d{4}-\d\d-\d\d-\d\d:\d\d:\d\d, controlling host = (?P<host>.+), "
    r"number of flows = (?P<flows>\d+), reporting interval = (?P<interval>\d+\.\d\d)s, "
    r"\[through\] = (?P<unit>10\*\*6 bit/second|2\*\*20 bytes/second) \(0\.8\.2\)$")
ROW = re.compile(r"(?P<endpoint>[SD])\s*(?P<flow>\d+)(?P<values>(\s+\S+)*)$")
FINAL_LINE = re.compile(r"# ID +(?P<flow>\d+) (?P<endpoint>[SD]): (?P<text>.*)$")


def control(daemon, host=None):
    """The HOST/CONTROL:PORT value of -H for a daemon_process.Daemon (or any
    object with host and port)."""
    return "%s/%s:%d" % (host or daemon.host, daemon.host, daemon.port)


def hosts(source, destination):
    """-H s=...,d=... for two daemons (the same one twice for a loopback flow)."""
    return ["-H", "s=%s,d=%s" % (control(source), control(destination))]


def run(args, timeout=RUN_TIMEOUT, cwd=None, wrapper=()):
    """Runs tarnstock (under the wrapper command, if any) to completion;
    returns the CompletedProcess (text)."""
    return subprocess.run(list(wrapper) + [TARNSTOCK] + list(args), capture_output=True, text=True,
                          timeout=timeout, cwd=cwd, stdin=subprocess.DEVNULL)


class Output:
    """A controller's report output taken apart."""

    def __init__(self, text):
        self.text = text
        self.lines = text.splitlines()
        self.header = None    # the match of the header line
        self.columns = []     # column header lines, each split at runs of two blanks
        self.units = []       # column unit lines, as they are
        self.rows = []        # (endpoint letter, flow, list of value texts)
        self.finals = {}      # (flow, endpoint letter) -> text after "# ID   f X: "
        self.final_order = []
        for line in self.lines:
            if line.startswith("# Date: "):
                self.header = HEADER_LINE.match(line)
            elif line.startswith("# ID "):
                final = FINAL_LINE.match(line)
                if final:
                    key = (int(final["flow"]), final["endpoint"])
                    self.finals[key] = final["text"]
                    self.final_order.append(key)
                else:
                    self.columns.append(re.split(r"\s{2,}", line.strip()))
            elif line.startswith("#   "):
                self.units.append(line)
            else:
                row = ROW.match(line)
                if row:
                    self.rows.append((row["endpoint"], int(row["flow"]),
                                      row["values"].split()))

    def rows_of(self, endpoint, flow):
        return [values for e, f, values in self.rows if e == endpoint and f == flow]


class Controller:
    """A tarnstock running in the background, for tests that signal it."""

    def __init__(self, args, cwd=None):
        self._stdout = tempfile.TemporaryFile(mode="w+")
        self._stderr = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([TARNSTOCK] + list(args), stdout=self._stdout,
                                        stderr=self._stderr, stdin=subprocess.DEVNULL, cwd=cwd)

    def output(self):
        return read_shared_file(self._stdout)

    def errors(self):
        return read_shared_file(self._stderr)

    def wait_for_output(self, text, timeout=RUN_TIMEOUT):
        return wait_until(lambda: text in self.output() or self.process.poll() is not None,
                          timeout) and text in self.output()

    def wait_for_errors(self, text, timeout=RUN_TIMEOUT):
        return wait_until(lambda: text in self.errors() or self.process.poll() is not None,
                          timeout) and text in self.errors()

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def wait(self, timeout=RUN_TIMEOUT):
        """The exit status; None when the controller is still running after timeout."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._stdout.close()
        self._stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
