"""The build tree installed as a package lays it out.

The module installs the build tree once, "cmake --install BUILD --prefix
/usr" into a fresh DESTDIR, then checks the installed files and their
modes, starts the daemon the way the installed systemd unit does, and has
systemd-analyze (where it exists) verify the unit and tell what the unit
and its capture drop-in grant.
"""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "daemon", "tests"))
from daemon_process import free_port, listens, read_shared_file, wait_until  # noqa: E402

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
BUILD = os.environ.get("TARNSTOCK_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))

UNIT = "usr/lib/systemd/system/tarnstockd.service"
CAPTURE_EXAMPLE = "usr/share/doc/tarnstock/examples/capture.conf.example"
EXECUTABLE = 0o755
DATA = 0o644

# Every file of the install, relative to DESTDIR, with its mode. Nothing
# else may be installed: no tests, benchmarks or fuzz targets.
INSTALLED = {
    "usr/sbin/tarnstockd": EXECUTABLE,
    "usr/bin/tarnstock": EXECUTABLE,
    "usr/bin/tarnstock-stop": EXECUTABLE,
    UNIT: DATA,
    CAPTURE_EXAMPLE: DATA,
    "usr/share/bash-completion/completions/tarnstock": DATA,
    "usr/share/bash-completion/completions/tarnstockd": DATA,
    "usr/share/bash-completion/completions/tarnstock-stop": DATA,
}

# Files that other folders of the source tree install, expected as soon as
# the build tree has that folder (and so its install rules). Extend these
# lists when a folder installs more.
INSTALLED_BY_FOLDER = {
    "doc": {
        "usr/share/man/man1/tarnstock.1": DATA,
        "usr/share/man/man1/tarnstock-stop.1": DATA,
        "usr/share/man/man8/tarnstockd.8": DATA,
    },
    "tools": {
        "usr/bin/tarnstock-plot": EXECUTABLE,
    },
}

START_TIMEOUT = 20.0  # seconds; generous for sanitizer builds
START_TRIES = 5  # a free port may be taken by another test before the bind
NOBODY = 65534  # stands in for the unit's dynamic user when the test runs as root

destdir = None


def setUpModule():
    global destdir
    destdir = tempfile.mkdtemp(prefix="tarnstock-install-")
    # The daemon runs from here as another user when the test runs as root.
    os.chmod(destdir, 0o755)
    done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", "/usr"],
                          env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise RuntimeError("cmake --install failed:\n" + done.stdout + done.stderr)


def tearDownModule():
    end_detached_daemons()
    shutil.rmtree(destdir, ignore_errors=True)


def detached_daemons():
    """Process ids of programs from DESTDIR still running: daemons that
    left the process this test started (the test's own are waited for)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            program = os.readlink(os.path.join("/proc", entry, "exe"))
        except OSError:
            continue
        if entry.isdigit() and program.startswith(destdir + "/"):
            found.append(int(entry))
    return found


def end_detached_daemons():
    for pid in detached_daemons():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def installed(path):
    return os.path.join(destdir, path)


def installed_files():
    """Every file and symbolic link below DESTDIR, relative to it."""
    found = set()
    for folder, _, names in os.walk(destdir):
        found.update(os.path.relpath(os.path.join(folder, name), destdir) for name in names)
    return found


def unit_setting(text, key):
    """The value of the last "key=" line of a unit file's text."""
    values = [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]
    if not values:
        raise AssertionError("the unit has no " + key)
    return values[-1]


def exec_start_words():
    with open(installed(UNIT)) as unit:
        return shlex.split(unit_setting(unit.read(), "ExecStart"))


def exec_start_command(options):
    """The installed unit's ExecStart as the argument list systemd runs,
    with $TARNSTOCKD_OPTIONS split into the given options (as systemd
    splits an unquoted variable into words) and the program taken from
    DESTDIR."""
    command = []
    for word in exec_start_words():
        command += options if word == "$TARNSTOCKD_OPTIONS" else [word]
    return [installed(command[0].lstrip("/"))] + command[1:]


def as_service_user():
    """Drops root in the child, as the unit's DynamicUser does."""
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


class InstallLayoutTest(unittest.TestCase):
    def test_every_file_lands_where_the_fhs_expects_it_and_nothing_else(self):
        expected = dict(INSTALLED)
        for folder, files in INSTALLED_BY_FOLDER.items():
            if os.path.exists(os.path.join(BUILD, folder, "cmake_install.cmake")):
                expected.update(files)
        self.assertEqual(sorted(installed_files()), sorted(expected))
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertEqual(os.stat(installed(path)).st_mode & 0o7777, mode)

    def test_unit_names_the_daemon_at_the_prefix_of_the_install(self):
        self.assertEqual(exec_start_words()[0], "/usr/sbin/tarnstockd")


class ServiceUnitTest(unittest.TestCase):
    def start_as_unit(self):
        """The daemon started by the unit's command line on a free loopback
        port, from /, without privileges; (process, port, log file)."""
        for _ in range(START_TRIES):
            port = free_port()
            log = tempfile.TemporaryFile(mode="w+")
            process = subprocess.Popen(
                exec_start_command(["-p", str(port), "-b", "127.0.0.1"]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd="/",
                preexec_fn=as_service_user)
            wait_until(lambda: listens(process.pid, port) or process.poll() is not None,
                       START_TIMEOUT)
            if process.poll() is None and listens(process.pid, port):
                return process, port, log
            if process.poll() is None:
                process.kill()
            process.wait()
            text = read_shared_file(log)
            log.close()
            if detached_daemons():
                end_detached_daemons()
                self.fail("the daemon left the process that systemd would watch:\n" + text)
            if "Address already in use" not in text:
                break
        self.fail("the daemon did not start as the unit starts it:\n" + text)

    def test_daemon_serves_in_the_foreground_and_stops_cleanly(self):
        process, port, log = self.start_as_unit()
        self.addCleanup(log.close)
        try:
            with xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port) as proxy:
                reply = proxy.get_version()
        finally:
            process.send_signal(signal.SIGTERM)
            status = process.wait(10)
        version = subprocess.run([installed("usr/sbin/tarnstockd"), "-v"], capture_output=True,
                                 text=True, timeout=30).stdout.split("\n")[0].split()[-1]
        self.assertEqual(reply["version"], version)
        # systemd counts any other status of a stopped service as a failure.
        self.assertEqual(status, 0, read_shared_file(log))

    def systemd_analyze(self, *arguments):
        program = shutil.which("systemd-analyze")
        if program is None:
            self.skipTest("systemd-analyze is not installed")
        return subprocess.run([program, "--root=" + destdir] + list(arguments),
                              capture_output=True, text=True, timeout=60, cwd=destdir)

    def add_capture_drop_in(self):
        drop_ins = installed("etc/systemd/system/tarnstockd.service.d")
        os.makedirs(drop_ins)
        self.addCleanup(shutil.rmtree, installed("etc"))
        shutil.copy(installed(CAPTURE_EXAMPLE), os.path.join(drop_ins, "capture.conf"))

    def test_unit_and_capture_drop_in_verify(self):
        # The root holds no systemd of its own, so the targets that every
        # service is ordered after are missing there: errors of other units
        # are left out.
        arguments = ["verify", "--man=no", "--recursive-errors=no", "/" + UNIT]
        done = self.systemd_analyze(*arguments)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")
        self.add_capture_drop_in()
        done = self.systemd_analyze(*arguments)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")

    def sandbox(self):
        """systemd's reading of the unit's sandbox, {setting: in force}."""
        done = self.systemd_analyze("security", "--offline=yes", "--json=short",
                                    "tarnstockd.service")
        if done.returncode != 0 and "offline" in done.stderr:
            self.skipTest("systemd-analyze cannot analyse units offline")
        self.assertEqual(done.returncode, 0, done.stderr)
        return {entry["name"]: entry["set"] for entry in json.loads(done.stdout)}

    def test_capture_drop_in_grants_packet_sockets_and_capability_only(self):
        kept = ["User=/DynamicUser=", "NoNewPrivileges=", "ProtectSystem=", "ProtectHome=",
                "PrivateTmp=", "CapabilityBoundingSet=~CAP_SYS_ADMIN"]
        granted = ["RestrictAddressFamilies=~AF_PACKET", "AmbientCapabilities=",
                   "CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW)"]
        default = self.sandbox()
        self.add_capture_drop_in()
        with_capture = self.sandbox()
        for name in kept:
            with self.subTest(name=name):
                self.assertTrue(default[name])
                self.assertTrue(with_capture[name])
        for name in granted:
            with self.subTest(name=name):
                self.assertTrue(default[name])
                self.assertFalse(with_capture[name])


if __name__ == "__main__":
    unittest.main()
