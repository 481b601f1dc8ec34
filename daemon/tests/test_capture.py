"""Packet capture of flow endpoints into capture files, against real daemons.

Live capture needs root; without it every test is skipped. Each test runs in
a network namespace of its own, made for the test and gone with its last
process, so the loopback device carries the test's own traffic only. The
capture files are read back with tcpdump.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

from daemon_process import enter_private_network, start_checked_daemon, wait_until
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, ReportPoller, add_destination,
                        add_source, close_proxy)

FINALS_TIMEOUT = 20.0  # seconds; generous for sanitizer builds
BLOCK = 1000  # bytes of each request block the test flows write

ALREADY = "pcap: dumping already in progress on this host"
NOT_PLAIN = "pcap: dump prefix is not a plain file name part. Eliding packet capture for flow"


def capture_name_pattern(directory, prefix):
    """The full name of a capture file of the loopback device."""
    return re.compile(re.escape(os.path.join(directory, prefix))
                      + r"\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d-" + re.escape(socket.gethostname())
                      + r"-lo\.pcap")


def tcpdump(path):
    """(status, packet lines, standard error) of tcpdump reading the file."""
    done = subprocess.run(["tcpdump", "-r", path, "-nn"], capture_output=True, text=True,
                          timeout=30)
    return done.returncode, done.stdout.splitlines(), done.stderr


def segments_to(lines, port):
    """The (flags, payload length) of every TCP segment sent to the port on 127.0.0.1."""
    found = []
    for line in lines:
        match = re.search(r" > 127\.0\.0\.1\.%d: Flags \[([^\]]*)\].* length (\d+)" % port, line)
        if match:
            found.append((match.group(1), int(match.group(2))))
    return found


def cpu_seconds(pid):
    """User plus system time the process has used, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CaptureTestCase(unittest.TestCase):
    def setUp(self):
        enter_private_network(self, "live packet capture needs root", ("tcpdump", "ip"))
        self.parent = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.parent)
        self.directory = os.path.join(self.parent, "dumps")
        os.mkdir(self.directory)

    def start_daemon(self, given_directory=True, cwd=None, wrapper=(), ends_itself=False):
        """A daemon with -w naming the dump directory, unless not
        given_directory; checked at the end of the test."""
        args = ["-w", self.directory] if given_directory else []
        daemon = start_checked_daemon(self, *args, cwd=cwd, wrapper=wrapper,
                                      ends_itself=ends_itself)
        return daemon, daemon.proxy()

    def run_flow(self, proxy, flow_id, capture, prefix):
        """A source that writes five blocks to a destination on the same
        daemon; capture names the endpoint with traffic_dump. Returns the
        data port and the source's final report."""
        port = add_destination(proxy, flow_id=flow_id, read_duration=5.0, dump_prefix=prefix,
                               traffic_dump=capture == "destination")["listen_data_port"]
        add_source(proxy, flow_id=flow_id, destination_port=port, write_duration=0.45,
                   read_duration=0.0, request_size=BLOCK, gap=0.1, dump_prefix=prefix,
                   traffic_dump=capture == "source")
        if capture == "destination":
            # A destination captures from its accept on, which its worker
            # makes in its own time, while the source, on another worker,
            # writes from the start: the capture's file shows that it runs.
            self.assertTrue(wait_until(
                lambda: any(n.startswith(prefix) for n in self.capture_files()), 10.0))
        self.assertEqual(proxy.start_flows({"start_timestamp": 0}), 0)
        keys = [(flow_id, ENDPOINT_SOURCE), (flow_id, ENDPOINT_DESTINATION)]
        finals = ReportPoller(proxy).wait_for_finals(keys, FINALS_TIMEOUT)
        self.assertEqual(sorted(finals), sorted(keys))
        return port, finals[flow_id, ENDPOINT_SOURCE]

    def idle_source(self, proxy, flow_id, **settings):
        """A source with traffic_dump and late connect: its capture starts at
        once and waits, since the source connects only when started."""
        settings.setdefault("traffic_dump", True)
        return add_source(proxy, flow_id=flow_id, late_connect=1, destination_port=9, **settings)

    def capture_files(self):
        return sorted(os.listdir(self.directory))

    def assertNothingBesideTheDirectory(self):
        self.assertEqual(os.listdir(self.parent), ["dumps"])


class CaptureFiles(CaptureTestCase):
    def test_capture_file_holds_the_connection(self):
        # A source captures from before it connects, a destination from the
        # accept on, so only the source's file shows the handshake.
        daemon, proxy = self.start_daemon()
        for flow_id, (capture, prefix, handshake) in enumerate(
                [("source", "tarnstock-", True), ("destination", "dest-", False)], 1):
            with self.subTest(capture=capture):
                port, source = self.run_flow(proxy, flow_id, capture, prefix)
                names = [n for n in self.capture_files() if n.startswith(prefix)]
                self.assertEqual(len(names), 1, self.capture_files())
                path = os.path.join(self.directory, names[0])
                self.assertRegex(path, capture_name_pattern(self.directory, prefix))
                status, lines, errors = tcpdump(path)
                self.assertEqual(status, 0, errors)
                self.assertIn("link-type EN10MB", errors)
                segments = segments_to(lines, port)
                self.assertEqual(("S", 0) in segments, handshake, lines)
                # Every byte the source wrote shows in the file.
                self.assertGreaterEqual(source["bytes_written"], 3 * BLOCK)
                self.assertEqual(sum(length for _, length in segments), source["bytes_written"])
        self.assertNothingBesideTheDirectory()
        self.assertNotIn("pcap", daemon.log())

    def test_one_capture_at_a_time(self):
        daemon, proxy = self.start_daemon()
        self.idle_source(proxy, 1, dump_prefix="first-")
        # The second endpoint runs without capture.
        self.idle_source(proxy, 2, dump_prefix="second-")
        self.assertTrue(daemon.wait_for_log(ALREADY))
        self.assertEqual(proxy.get_status()["num_flows"], 2)
        self.assertEqual(proxy.stop_flow({"flow_id": 1}), [])
        # Once the first is torn down, the next endpoint captures again.
        self.idle_source(proxy, 3, dump_prefix="third-")
        self.assertEqual(proxy.stop_flow({"flow_id": -1}), [])
        self.assertEqual(daemon.log().count(ALREADY), 1, daemon.log())
        names = self.capture_files()
        self.assertEqual(len(names), 2, names)
        self.assertTrue(names[0].startswith("first-") and names[1].startswith("third-"), names)
        for name in names:
            status, _, errors = tcpdump(os.path.join(self.directory, name))
            self.assertEqual(status, 0, errors)

    def test_prefix_cannot_steer_the_file(self):
        # Were the prefix taken as it is, "sub/" would land in an existing
        # subdirectory and "../" beside the dump directory.
        os.mkdir(os.path.join(self.directory, "sub"))
        daemon, proxy = self.start_daemon()
        prefixes = ["../escaped-", "sub/inner-", "/", os.path.join(self.parent, "absolute-"),
                    "..", "."]
        for flow_id, prefix in enumerate(prefixes, 1):
            with self.subTest(prefix=prefix):
                self.idle_source(proxy, flow_id, dump_prefix=prefix)
                self.assertEqual(daemon.log().count(NOT_PLAIN), flow_id, daemon.log())
                self.assertEqual(proxy.stop_flow({"flow_id": flow_id}), [])
        self.assertEqual(self.capture_files(), ["sub"])
        self.assertEqual(os.listdir(os.path.join(self.directory, "sub")), [])
        self.assertNothingBesideTheDirectory()
        # A refused prefix frees the capture for the next endpoint.
        self.idle_source(proxy, 99, dump_prefix="plain..name-")
        self.assertEqual(proxy.stop_flow({"flow_id": 99}), [])
        self.assertEqual([n for n in self.capture_files() if n != "sub"][0][:12], "plain..name-")
        self.assertNotIn(ALREADY, daemon.log())

    def test_unwritable_dump_directory_only_warns(self):
        # Root may write anywhere; without the capability to override file
        # permissions it may not write to a directory of mode 555, and it
        # still may capture. Without -w the start-up check only warns.
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        os.chmod(self.directory, 0o555)
        self.addCleanup(os.chmod, self.directory, 0o755)
        wrapper = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"]
        daemon, proxy = self.start_daemon(False, cwd=self.directory, wrapper=wrapper)
        self.assertIn("tcpdumping will not be available", daemon.log())
        port, source = self.run_flow(proxy, 1, "source", "tarnstock-")
        self.assertGreaterEqual(source["bytes_written"], 3 * BLOCK)
        match = re.search(r"pcap: failed to open dump file writing: (.*): Permission denied\n",
                          daemon.log())
        self.assertIsNotNone(match, daemon.log())
        # The name lies inside the directory, though the start-up check
        # added no "/" to the failed directory; nothing was written beside it.
        self.assertRegex(match.group(1), capture_name_pattern(self.directory, "tarnstock-"))
        self.assertEqual(self.capture_files(), [])
        self.assertNothingBesideTheDirectory()
        # The capture slot is free again.
        self.idle_source(proxy, 2)
        self.assertNotIn(ALREADY, daemon.log())

    def test_prefix_of_a_file_that_cannot_be_opened_is_logged_escaped(self):
        # A plain prefix with a line break, too long for a file name: the
        # failure names the file, and the prefix must not start a line.
        forged = "2024-01-01-00:00:00 running XML-RPC server on port 1"
        prefix = "x\n" + forged + " " + "a" * 255 + "-"
        daemon, proxy = self.start_daemon()
        self.idle_source(proxy, 1, dump_prefix=prefix)
        self.assertTrue(daemon.wait_for_log("File name too long"), daemon.log())
        self.assertEqual(proxy.stop_flow({"flow_id": 1}), [])
        lines = daemon.log().splitlines()
        failures = [line for line in lines if "pcap: failed to open dump file writing: " in line]
        self.assertEqual(len(failures), 1, lines)
        self.assertIn(os.path.join(self.directory, "x\\n" + forged + " aaa"), failures[0])
        self.assertTrue(failures[0].endswith(": File name too long"), failures[0])
        self.assertFalse([line for line in lines if line.startswith(forged)], lines)
        self.assertEqual(self.capture_files(), [])


class CaptureLifetime(CaptureTestCase):
    def test_sigterm_keeps_every_packet_so_far(self):
        # A raw socket plays the destination and knows what it has received;
        # every segment it got passed the capture before.
        daemon, proxy = self.start_daemon(ends_itself=True)
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            add_source(proxy, flow_id=1, destination_port=port, write_duration=30.0,
                       read_duration=0.0, request_size=BLOCK, gap=0.05, traffic_dump=True,
                       dump_prefix="term-")
            listener.settimeout(10)
            peer, _ = listener.accept()
            with peer:
                self.assertEqual(proxy.start_flows({"start_timestamp": 0}), 0)
                received = 0
                peer.settimeout(10)
                deadline = time.monotonic() + 10
                while received < 5 * BLOCK and time.monotonic() < deadline:
                    received += len(peer.recv(65536))
                self.assertGreaterEqual(received, 5 * BLOCK)
                close_proxy(proxy)
                daemon.signal(signal.SIGTERM)
                self.assertEqual(daemon.process.wait(10), 0)
        (name,) = self.capture_files()
        status, lines, errors = tcpdump(os.path.join(self.directory, name))
        self.assertEqual(status, 0, errors)
        self.assertNotIn("truncated", errors)
        segments = segments_to(lines, port)
        self.assertIn(("S", 0), segments)
        self.assertGreaterEqual(sum(length for _, length in segments), received)

    def test_waiting_capture_does_not_spin(self):
        daemon, proxy = self.start_daemon()
        self.idle_source(proxy, 1)
        self.assertEqual(len(self.capture_files()), 1)
        pid = daemon.process.pid
        before, start = cpu_seconds(pid), time.monotonic()
        time.sleep(1.0)
        used = (cpu_seconds(pid) - before) / (time.monotonic() - start)
        self.assertLess(used, 0.5, "the daemon used %.0f%% of a processor" % (used * 100))

    def test_captures_leave_nothing_behind(self):
        # A capture that gives up, one whose flow fails right after the
        # capture started, one refused for its prefix, and one that runs
        # until its flow is stopped, each a few times: the daemon keeps no
        # thread or descriptor of any, and the slot is free after each.
        daemon, proxy = self.start_daemon()
        pid = daemon.process.pid

        def gives_up(flow_id):
            self.idle_source(proxy, flow_id, bind_address="")
            proxy.stop_flow({"flow_id": flow_id})

        def fails_at_once(flow_id):
            # The namespace has no route to 192.0.2.1: connect fails at once.
            with self.assertRaisesRegex(xmlrpc.client.Fault, "connect\\(\\) failed: Network is unreachable"):
                add_source(proxy, flow_id=flow_id, destination_address="192.0.2.1",
                           destination_port=9, traffic_dump=True, dump_prefix="failed-")

        def refused(flow_id):
            self.idle_source(proxy, flow_id, dump_prefix="../x-")
            proxy.stop_flow({"flow_id": flow_id})

        def runs(flow_id):
            self.idle_source(proxy, flow_id, dump_prefix="runs-")
            proxy.stop_flow({"flow_id": flow_id})

        def resources():
            return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))

        events = [gives_up, fails_at_once, refused, runs]
        for event in events:  # once first, for what libraries open on first use
            event(1)
        # The thread of the last call may still be on its way out: the
        # baseline is the least the daemon holds over half a second.
        samples = []
        for _ in range(10):
            samples.append(resources())
            time.sleep(0.05)
        baseline = tuple(min(values) for values in zip(*samples))
        for round_number in range(5):
            for event in events:
                with self.subTest(event=event.__name__, round=round_number):
                    event(2)
                    # A thread that has ended may stay listed for a moment
                    # on a busy machine.
                    wait_until(lambda: resources() == baseline, 2.0)
                    self.assertEqual(resources(), baseline)
        self.assertEqual(proxy.get_status()["num_flows"], 0)
        log = daemon.log()
        self.assertNotIn(ALREADY, log)
        self.assertEqual(log.count("getaddrinfo() failed ("), 6, log)
        self.assertEqual(log.count(NOT_PLAIN), 6, log)
        for name in self.capture_files():
            self.assertTrue(name.startswith(("failed-", "runs-")), name)
            status, _, errors = tcpdump(os.path.join(self.directory, name))
            self.assertEqual(status, 0, errors)


if __name__ == "__main__":
    unittest.main()
