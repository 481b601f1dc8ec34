"""The daemon's command line, start-up checks, log, signals and detaching."""

import os
import re
import shutil
import signal
import socket
import tempfile
import time
import unittest
import xmlrpc.client

from daemon_process import Daemon, TARNSTOCKD, free_port, run, wait_until

HELP = (
    "Usage: tarnstockd [OPTION]...\n"
    "Advanced TCP traffic generator for Linux, FreeBSD, and Mac OS X.\n\n"
    "Mandatory arguments to long options are mandatory for short options too.\n"
    "  -a, --allow=NET[,NET]...\n"
    "                 take XML-RPC calls only from these networks (ADDRESS or\n"
    "                 ADDRESS/PREFIX, IPv4 or IPv6). Default: anyone, as a test\n"
    "                 may span any hosts; use it with -b wherever untrusted\n"
    "                 networks reach this host\n"
    "  -b ADDR        XML-RPC server bind address\n"
    "  -c #           bound daemon to specific CPU. First CPU is 0\n"
    "  -d             don't fork into background, log to stderr\n"
    "  -h, --help     display this help and exit\n"
    "  -m BYTES       memory limit of all flows' block buffers, K/M/G suffixes (default: 1G)\n"
    "  -p #           XML-RPC server port\n"
    "  -r, --realtime run the flows at real-time priority (SCHED_FIFO), so that\n"
    "                 they keep their timing on a busy host; needs root or\n"
    "                 CAP_SYS_NICE. A pushy or bulk flow then takes a processor\n"
    "                 from every ordinary program\n"
    "  -t #           number of worker threads that move the test data, 1 to 64\n"
    "                 (default: the online processors, at most 16; 1 with -c)\n"
    "  -w DIR         target directory for dump files. The daemon must be run as root\n"
    "  -v, --version  print version information and exit\n")

VERSION = (
    "tarnstockd 0.8.2\n"
    "Copyright (C) 2026 The Tarnstock developers\n"
    "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n"
    "\n"
    "Tarnstock is built on xmlrpc-c, libcurl, libmicrohttpd, expat, the GNU Scientific\n"
    "Library, libpcap and libuuid.\n")

HINT = "Try 'tarnstockd -h' for more information\n"
STAMP = r"\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d "


def thread_policies(pid):
    """The scheduling policy of each thread of a process, by thread id."""
    policies = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            policies[tid] = int(f.read().rsplit(")", 1)[1].split()[38])
    return policies


def error(text):
    return "tarnstockd: error: %s\n" % text


class CommandLine(unittest.TestCase):
    def test_help_and_version(self):
        cases = [
            (["-h"], HELP),
            (["--help"], HELP),
            (["-v"], VERSION),
            (["--vers"], VERSION),
            (["-v", "-h"], VERSION),
            (["-h", "-v"], HELP),
            (["-d", "-p", "1", "-h"], HELP),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual((status, out, err), (0, expected, ""))

    def test_errors_print_message_and_hint(self):
        cpus = os.cpu_count()
        MEMORY_LIMIT = error("failed to parse memory limit, expected a number of bytes above 0 "
                             "with an optional K, M or G") + HINT
        WORKERS = error("failed to parse number of worker threads, expected a whole number "
                        "from 1 to 64") + HINT
        cases = [
            (["-h", "-x"], error("invalid option -- x") + HINT),
            (["--frobnicate"], error("unrecognized option '--frobnicate'") + HINT),
            (["-p"], error("option requires an argument -- p") + HINT),
            (["-c", "x"], error("failed to parse CPU number") + HINT),
            (["-p", "port"], error("failed to parse port number") + HINT),
            (["-b", ""], error("option requires an argument -- b") + HINT),
            (["-b", "   "], error("failed to parse bind address") + HINT),
            (["-a", "10.0.0.0/8,example.org"],
             error("invalid network 'example.org': expected ADDRESS or ADDRESS/PREFIX") + HINT),
            (["--allow=10.0.0.0/33"],
             error("invalid network '10.0.0.0/33': expected ADDRESS or ADDRESS/PREFIX") + HINT),
            (["stray"], error("invalid argument: stray") + HINT),
            (["-m", "0"], MEMORY_LIMIT),
            (["-m", "-1G"], MEMORY_LIMIT),
            (["-m", "1.5G"], MEMORY_LIMIT),
            (["-m", "64KB"], MEMORY_LIMIT),
            (["-m", "9223372036854775808"], MEMORY_LIMIT),
            (["-m", "lots"], MEMORY_LIMIT),
            (["-t", "0"], WORKERS),
            (["-t", "-3"], WORKERS),
            (["-t", "65"], WORKERS),
            (["-t", "eight"], WORKERS),
            (["-t", "2x"], WORKERS),
            (["-t", "1.5"], WORKERS),
            (["-t", "99999999999999999999"], WORKERS),
            (["-w", "/nonexistent/tarnstock"],
             error("the dump directory /nonexistent/tarnstock for tcpdumps does either not "
                   "exist or you have insufficient permissions to write to it") + HINT),
            # The CPU checks print no hint.
            (["-c", "-1"], error("CPU binding failed. Given CPU ID is negative")),
            (["-c", "4294967295"], error("CPU binding failed. Given CPU ID is negative")),
            (["-c", str(cpus + 1)],
             error("CPU binding failed. Given CPU ID is higher then available CPU cores")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual((status, out, err), (1, "", expected))

    def test_port_taken_everywhere_fails_to_bind(self):
        with socket.socket() as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen()
            port = blocker.getsockname()[1]
            status, out, err = run(["-d", "-b", "127.0.0.1", "-p", str(port)])
        self.assertEqual(status, 1)
        self.assertEqual(out, "Running XML-RPC server...\n")
        self.assertTrue(err.endswith(
            error("failed to bind RPC listen socket: Address already in use")), err)

    def test_unwritable_working_directory_only_warns(self):
        # Root may write anywhere, so as root the daemon runs as nobody.
        wrapper = []
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("running as root without setpriv")
            wrapper = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        with tempfile.TemporaryDirectory() as directory:
            os.chmod(directory, 0o555)
            with Daemon(cwd=directory, wrapper=wrapper) as daemon:
                self.assertIn("tarnstockd: warning: tcpdumping will not be available since you "
                              "don't have sufficient permissions to write to %s\n" % directory,
                              daemon.log())
                self.assertEqual(daemon.proxy().get_status()["num_flows"], 0)
            os.chmod(directory, 0o755)


class Foreground(unittest.TestCase):
    def test_serves_logs_and_survives_hup_and_alarm(self):
        with Daemon() as daemon:
            self.assertEqual(daemon.output(), "Running XML-RPC server...\n")
            self.assertRegex(daemon.log(),
                             STAMP + "running XML-RPC server on port %d\n" % daemon.port)
            self.assertEqual(daemon.proxy().get_version()["version"], "0.8.2")
            with self.assertRaises(xmlrpc.client.Fault):
                daemon.proxy().no_such_method()

            daemon.signal(signal.SIGHUP)
            self.assertTrue(daemon.wait_for_log("caught SIGHUP. don't know what to do.\n"))
            daemon.signal(signal.SIGALRM)
            self.assertTrue(daemon.wait_for_log("caught SIGALRM, don't know what to do.\n"))
            self.assertIsNone(daemon.process.poll())
            self.assertEqual(daemon.proxy().get_status()["num_flows"], 0)

            self.assertEqual(daemon.stop(), 0)
            self.assertRegex(daemon.log(), STAMP + "caught SIGINT/SIGTERM, tear down daemon\n")

    def test_sigint_ends_with_status_zero(self):
        with Daemon() as daemon:
            daemon.signal(signal.SIGINT)
            daemon.process.wait(10)
            self.assertEqual(daemon.process.returncode, 0)
            self.assertIn("caught SIGINT/SIGTERM, tear down daemon", daemon.log())

    def test_cpu_binding_failure_is_only_logged(self):
        cpus = os.cpu_count()
        with Daemon("-c", str(cpus)) as daemon:
            self.assertTrue(daemon.wait_for_log(
                "failed to bind tarnstockd (PID %d) to CPU core %d" % (daemon.process.pid, cpus)))
            self.assertEqual(daemon.proxy().get_status()["started"], 0)

    def test_cpu_binding_takes_trailing_text(self):
        with Daemon("-c", "0abc") as daemon:
            self.assertEqual(daemon.proxy().get_status()["num_flows"], 0)
            self.assertNotIn("failed to bind", daemon.log())
            with open("/proc/%d/status" % daemon.process.pid) as status:
                self.assertIn("Cpus_allowed_list:\t0\n", status.read())

    def test_realtime_priority_goes_to_the_workers_only(self):
        if os.geteuid() != 0:
            self.skipTest("real-time priority needs root")
        for workers in (1, 3):
            with Daemon("--realtime", "-t", str(workers)) as daemon:
                self.assertEqual(daemon.proxy().get_status()["num_flows"], 0)
                policies = thread_policies(daemon.process.pid)
            # SCHED_FIFO is policy 1; the main, RPC and signal threads stay ordinary.
            self.assertEqual(sorted(policies.values()).count(1), workers, policies)

    def test_realtime_priority_refused_ends_start_up(self):
        # Without root, the user's RTPRIO limit decides; as root the daemon
        # runs as nobody with none.
        wrapper = ["prlimit", "--rtprio=0"]
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("running as root without setpriv")
            wrapper += ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        status, out, err = run(["-d", "-r", "-p", str(free_port("127.0.0.1"))], wrapper=wrapper)
        self.assertEqual(status, 1, err)
        self.assertIn("tarnstockd: error: -r: real-time priority is not permitted", err)
        self.assertEqual(out, "")

    def test_keeps_the_working_directory(self):
        with tempfile.TemporaryDirectory() as directory:
            with Daemon(cwd=directory) as daemon:
                self.assertEqual(os.readlink("/proc/%d/cwd" % daemon.process.pid),
                                 os.path.realpath(directory))


def pids_of_daemon_on(port):
    """Ids of tarnstockd processes whose command line names this port."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and words[0].endswith(b"tarnstockd") and str(port).encode() in words:
            found.append(int(entry))
    return found


class SyslogCatcher:
    """A datagram socket at /dev/log that collects syslog lines. Made only
    where no system logger owns /dev/log, and removed afterwards."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind("/dev/log")
        self.socket.settimeout(0.2)
        self.lines = []

    def collect(self, until, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not any(until in l for l in self.lines):
            try:
                self.lines.append(self.socket.recv(4096).decode(errors="replace"))
            except socket.timeout:
                pass
        return self.lines

    def close(self):
        self.socket.close()
        os.unlink("/dev/log")


class Detached(unittest.TestCase):
    def test_detaches_to_root_directory(self):
        catcher = None
        if os.geteuid() == 0 and not os.path.exists("/dev/log"):
            catcher = SyslogCatcher()
        port = free_port()
        try:
            with tempfile.TemporaryDirectory() as directory:
                status, out, err = run(["-b", "127.0.0.1", "-p", str(port)], cwd=directory)
            self.assertEqual((status, out, err), (0, "Running XML-RPC server...\n", ""))
            self.assertTrue(wait_until(lambda: pids_of_daemon_on(port), 10))
            pid = pids_of_daemon_on(port)[0]
            try:
                self.assertEqual(os.readlink("/proc/%d/cwd" % pid), "/")
                with xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port) as proxy:
                    self.assertEqual(proxy.get_status()["num_flows"], 0)
                if catcher is not None:
                    lines = catcher.collect("tarnstockd daemonized")
                    self.assertTrue(any(re.search(r"tarnstockd\[\d+\]: running XML-RPC server "
                                                  r"on port %d" % port, l) for l in lines), lines)
                    self.assertTrue(any("tarnstockd[%d]: tarnstockd daemonized" % pid in l
                                        for l in lines), lines)
            finally:
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: not os.path.exists("/proc/%d" % pid), 10)
        finally:
            if catcher is not None:
                catcher.close()


if __name__ == "__main__":
    unittest.main()
