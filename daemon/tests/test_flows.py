"""Test connections between real daemons, and between a daemon and Python.

Flows between daemon endpoints check the final and interval reports against
each other; raw sockets play one endpoint to check the blocks on the wire and
the daemon's answer to broken peers.
"""

import math
import os
import resource
import select
import sys
import socket
import struct
import time
import unittest

from daemon_process import free_port, start_checked_daemon
from flow_calls import (ENDPOINT_DESTINATION, ENDPOINT_SOURCE, KIND_FINAL, ReportPoller,
                        add_destination, add_source, counting_pattern, make_block,
                        now_timestamp, parse_header, receive_exactly, status_reply,
                        status_value)

FINALS_TIMEOUT = 20.0  # seconds; generous for sanitizer builds

# Descriptor numbers a wait on fixed descriptor sets can watch (FD_SETSIZE).
SELECT_DESCRIPTOR_LIMIT = 1024
# Runs the command in its arguments with every descriptor number from 3 up
# to its first argument taken by /dev/null: dup hands out the lowest free
# number, so once it returns the limit nothing below is free, and the
# command's own descriptors are numbered above it.
HIGH_DESCRIPTORS_WRAPPER = """
import os, resource, sys
low = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = low + 1024
if soft < wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
null = os.open("/dev/null", os.O_RDONLY)
os.set_inheritable(null, True)
while os.dup(null) < low:
    pass
for fd in range(3, low + 1):
    os.set_inheritable(fd, True)
os.execv(sys.argv[2], sys.argv[2:])
"""


def loopback_mtu():
    with open("/sys/class/net/lo/mtu") as f:
        return int(f.read())


def loopback_path_mtu():
    """IP_MTU of a connected loopback socket (the kernel caps it at 65535)."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        with socket.create_connection(listener.getsockname()) as peer:
            return peer.getsockopt(socket.IPPROTO_IP, 14)  # IP_MTU


class FlowTestCase(unittest.TestCase):
    def start_daemon(self):
        daemon = start_checked_daemon(self)
        return daemon, daemon.proxy()

    def start(self, *proxies):
        for proxy in proxies:
            self.assertEqual(proxy.start_flows({"start_timestamp": int(time.time()) + 2}), 0)

    def finals(self, poller, keys, timeout=FINALS_TIMEOUT):
        finals = poller.wait_for_finals(keys, timeout)
        missing = [key for key in keys if key not in finals]
        self.assertFalse(missing, "no final report for %r" % missing)
        return finals

    def assertSamples(self, report, kind, count):
        """count samples of kind (rtt, iat, delay): min <= mean <= max, all finite."""
        low, high, total = (report[kind + s] for s in ("_min", "_max", "_sum"))
        for value in (low, high, total):
            self.assertTrue(math.isfinite(value))
        self.assertGreater(count, 0)
        self.assertGreaterEqual(low, 0.0)
        self.assertLessEqual(low, total / count * (1 + 1e-9))
        self.assertLessEqual(total / count, high * (1 + 1e-9))


class DaemonFlows(FlowTestCase):
    BLOCK = 32768
    WRITE = 1.0  # seconds the source writes

    def bulk_flow(self, source_proxy, destination_proxy, reporting_interval, late_connect=0):
        """A source writing maximum-size blocks for WRITE seconds; returns both final reports."""
        port = add_destination(destination_proxy, flow_id=1, read_duration=self.WRITE + 3.0,
                               maximum_block_size=self.BLOCK,
                               reporting_interval=reporting_interval)["listen_data_port"]
        add_source(source_proxy, flow_id=1, destination_port=port, write_duration=self.WRITE,
                   read_duration=0.0, maximum_block_size=self.BLOCK, request_size=self.BLOCK,
                   reporting_interval=reporting_interval, late_connect=late_connect)
        proxies = [destination_proxy] if source_proxy is destination_proxy else [
            destination_proxy, source_proxy]
        self.start(*proxies)
        pollers = [ReportPoller(proxy) for proxy in proxies]
        deadline = time.monotonic() + FINALS_TIMEOUT
        while time.monotonic() < deadline:
            finals = {}
            for poller in pollers:
                poller.poll()
                finals.update(poller.finals())
            if len(finals) == 2:
                break
            time.sleep(0.05)
        self.assertEqual(sorted(finals), [(1, ENDPOINT_SOURCE), (1, ENDPOINT_DESTINATION)])
        for proxy in proxies:
            self.assertEqual(proxy.get_status(), status_reply(0, 0))
        return finals[1, ENDPOINT_SOURCE], finals[1, ENDPOINT_DESTINATION], pollers

    def check_bulk_finals(self, source, destination):
        self.assertGreater(source["bytes_written"], 0)
        self.assertEqual(destination["bytes_read"], source["bytes_written"])
        self.assertEqual((source["bytes_read"], destination["bytes_written"]), (0, 0))
        blocks = source["request_blocks_written"]
        self.assertEqual(destination["request_blocks_read"], blocks)
        # Every block is full size; the last one may have been cut short.
        self.assertGreaterEqual(source["bytes_written"], blocks * self.BLOCK)
        self.assertLess(source["bytes_written"], (blocks + 1) * self.BLOCK)
        self.assertEqual([source[k] for k in ("response_blocks_read", "response_blocks_written",
                                              "request_blocks_read")], [0, 0, 0])
        self.assertEqual(destination["response_blocks_written"], 0)
        self.assertEqual(source["status"], status_value("o", "n"))
        self.assertEqual(destination["status"], status_value("n", "o"))
        self.assertSamples(destination, "iat", blocks - 1)
        self.assertSamples(destination, "delay", blocks)
        self.assertEqual(source["rtt_sum"], 0.0)
        for report in (source, destination):
            self.assertEqual((report["pmtu"], report["imtu"]),
                             (loopback_path_mtu(), loopback_mtu()))
            self.assertGreater(report["tcpi_snd_mss"], 0)
            self.assertGreater(report["tcpi_snd_cwnd"], 0)
            self.assertLessEqual(report["begin"], report["end"])
        # The source writes for WRITE seconds from the start.
        self.assertGreaterEqual(source["end"] - source["begin"], self.WRITE - 0.02)

    def test_bulk_flow_on_one_daemon_with_interval_reports(self):
        _, proxy = self.start_daemon()
        interval = 0.2
        source, destination, (poller,) = self.bulk_flow(proxy, proxy, interval)
        self.check_bulk_finals(source, destination)
        # Both endpoints were started together.
        self.assertAlmostEqual(source["begin"], destination["begin"], delta=0.05)

        reports = poller.intervals(1, ENDPOINT_SOURCE)
        # One report falls due each interval from the start while the source
        # writes; the one due as it stops writing is the report that closes
        # the flow: WRITE / interval of them.
        lengths = [round(r["end"] - r["begin"], 3) for r in reports]
        self.assertEqual(len(reports), math.ceil(self.WRITE / interval - 1e-9),
                         "interval lengths %r" % lengths)
        self.assertEqual(reports[0]["begin"], source["begin"])
        for earlier, later in zip(reports, reports[1:]):
            self.assertEqual(later["begin"], earlier["end"])
        for report in reports:
            self.assertGreaterEqual(report["end"] - report["begin"], 0.2 * interval - 1e-6)
            self.assertEqual(report["imtu"], 0)
            self.assertLessEqual(report["end"], source["end"])
        self.assertEqual(reports[0]["letters"], "on")
        # The interval reports split the whole flow between them: none was
        # too short to send, so their counts add up to the final's.
        for counter in ("bytes_written", "request_blocks_written"):
            self.assertEqual(sum(r[counter] for r in reports), source[counter], counter)
        self.assertTrue(poller.intervals(1, ENDPOINT_DESTINATION))

    def test_bulk_flow_between_two_daemons(self):
        _, source_proxy = self.start_daemon()
        _, destination_proxy = self.start_daemon()
        source, destination, pollers = self.bulk_flow(source_proxy, destination_proxy, 0.0)
        self.check_bulk_finals(source, destination)
        # Without a reporting interval there are final reports only.
        self.assertEqual([r["type"] for p in pollers for r in p.reports], [KIND_FINAL] * 2)

    def test_bulk_flow_with_late_connect(self):
        _, source_proxy = self.start_daemon()
        _, destination_proxy = self.start_daemon()
        source, destination, _ = self.bulk_flow(source_proxy, destination_proxy, 0.0, 1)
        self.check_bulk_finals(source, destination)

    def test_bulk_flow_with_socket_numbers_above_1023(self):
        low = SELECT_DESCRIPTOR_LIMIT + 76
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < low + 256:
            self.skipTest("the RLIMIT_NOFILE hard limit is too low")
        wrapper = [sys.executable, "-c", HIGH_DESCRIPTORS_WRAPPER, str(low)]
        daemons = [start_checked_daemon(self, wrapper=wrapper) for _ in range(2)]
        source_proxy, destination_proxy = (daemon.proxy() for daemon in daemons)
        source, destination, _ = self.bulk_flow(source_proxy, destination_proxy, 0.0)
        self.check_bulk_finals(source, destination)
        # Every socket the daemons hold is numbered above the descriptor sets.
        for daemon in daemons:
            sockets = [int(fd) for fd in os.listdir("/proc/%d/fd" % daemon.process.pid)
                       if os.readlink("/proc/%d/fd/%s" % (daemon.process.pid, fd)).startswith(
                           "socket:")]
            self.assertTrue(sockets)
            self.assertGreater(min(sockets), low)

    def test_request_response_flow(self):
        _, proxy = self.start_daemon()
        port = add_destination(proxy, flow_id=2, read_duration=4.0,
                               maximum_block_size=1000)["listen_data_port"]
        add_source(proxy, flow_id=2, destination_port=port, write_duration=1.0,
                   read_duration=1.5, maximum_block_size=1000, request_size=100.0,
                   response_size=40.0, gap=0.01)
        self.start(proxy)
        finals = self.finals(ReportPoller(proxy), [(2, ENDPOINT_SOURCE), (2, ENDPOINT_DESTINATION)])
        source, destination = finals[2, ENDPOINT_SOURCE], finals[2, ENDPOINT_DESTINATION]

        requests = source["request_blocks_written"]
        self.assertGreater(requests, 10)
        self.assertEqual(source["bytes_written"], 100 * requests)
        self.assertEqual(destination["request_blocks_read"], requests)
        self.assertEqual(destination["bytes_read"], source["bytes_written"])
        self.assertEqual(destination["response_blocks_written"], requests)
        self.assertEqual(destination["bytes_written"], 40 * requests)
        self.assertEqual(source["response_blocks_read"], requests)
        self.assertEqual(source["bytes_read"], destination["bytes_written"])

        self.assertSamples(source, "rtt", requests)
        self.assertGreater(source["rtt_min"], 0.0)
        self.assertSamples(destination, "iat", requests - 1)
        self.assertLessEqual(destination["iat_sum"], destination["end"] - destination["begin"])
        self.assertSamples(destination, "delay", requests)
        self.assertEqual((source["status"], destination["status"]),
                         (status_value("n", "n"), status_value("n", "n")))

    def test_destination_interval_without_a_schedule_means_final_only(self):
        # A destination accepts any reporting interval; a negative one (or
        # NaN, which the library takes as text) can schedule nothing.
        _, proxy = self.start_daemon()
        for flow_id, interval in ((4, -1.0), (5, float("nan"))):
            port = add_destination(proxy, flow_id=flow_id, read_duration=1.0,
                                   maximum_block_size=1000,
                                   reporting_interval=interval)["listen_data_port"]
            add_source(proxy, flow_id=flow_id, destination_port=port, write_duration=0.5,
                       read_duration=0.0, maximum_block_size=1000, request_size=1000)
        self.start(proxy)
        poller = ReportPoller(proxy)
        self.finals(poller, [(i, e) for i in (4, 5)
                             for e in (ENDPOINT_SOURCE, ENDPOINT_DESTINATION)])
        self.assertEqual([r["type"] for r in poller.reports], [KIND_FINAL] * 4)

    def test_flow_added_while_running_starts_at_once(self):
        _, proxy = self.start_daemon()
        self.start(proxy)  # no flows yet: the daemon is started all the same
        port = add_destination(proxy, flow_id=3, read_duration=3.0,
                               maximum_block_size=self.BLOCK)["listen_data_port"]
        add_source(proxy, flow_id=3, destination_port=port, write_duration=0.5,
                   read_duration=0.0, maximum_block_size=self.BLOCK, request_size=self.BLOCK)
        finals = self.finals(ReportPoller(proxy), [(3, ENDPOINT_SOURCE), (3, ENDPOINT_DESTINATION)])
        source, destination = finals[3, ENDPOINT_SOURCE], finals[3, ENDPOINT_DESTINATION]
        self.assertGreater(source["bytes_written"], 0)
        self.assertEqual(destination["bytes_read"], source["bytes_written"])
        self.assertGreaterEqual(source["end"] - source["begin"], 0.5 - 0.02)
        self.assertEqual(proxy.get_status(), status_reply(0, 0))

    def test_stop_flow_ends_a_running_flow_with_its_final_report(self):
        _, source_proxy = self.start_daemon()
        _, destination_proxy = self.start_daemon()
        port = add_destination(destination_proxy, flow_id=3, read_duration=30.0,
                               reporting_interval=0.1)["listen_data_port"]
        add_source(source_proxy, flow_id=3, destination_port=port, write_duration=30.0,
                   read_duration=0.0, gap=0.001)
        self.start(destination_proxy, source_proxy)
        destination_poller = ReportPoller(destination_proxy)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(
                r["bytes_read"] for r in destination_poller.intervals(3, ENDPOINT_DESTINATION)):
            destination_poller.poll()
            time.sleep(0.05)
        self.assertEqual(destination_proxy.stop_flow({"flow_id": 3}), [])
        self.assertEqual(destination_proxy.get_status(), status_reply(0, 0))
        destination = self.finals(destination_poller, [(3, ENDPOINT_DESTINATION)], 1.0)[
            3, ENDPOINT_DESTINATION]
        self.assertGreater(destination["bytes_read"], 0)
        self.assertEqual(destination["letters"], "no")
        # The source's next write finds the connection gone and ends its flow.
        source = self.finals(ReportPoller(source_proxy), [(3, ENDPOINT_SOURCE)])[
            3, ENDPOINT_SOURCE]
        self.assertGreaterEqual(source["bytes_written"], destination["bytes_read"])
        self.assertEqual(source_proxy.get_status(), status_reply(0, 0))


class ManyEndpoints(FlowTestCase):
    """512 busy endpoints on one daemon, which take every processor.

    Whether each endpoint moves data in every quarter-second is a timing
    measure: the suite runs this class while no other test loads the machine.
    """

    def test_every_one_of_512_endpoints_keeps_moving(self):
        _, proxy = self.start_daemon()
        pairs = 256
        for i in range(pairs):
            port = add_destination(proxy, flow_id=i, read_duration=2.0,
                                   maximum_block_size=8192)["listen_data_port"]
            add_source(proxy, flow_id=i, destination_port=port, write_duration=1.0,
                       read_duration=0.0, maximum_block_size=8192, request_size=8192,
                       reporting_interval=0.25)
        self.assertEqual(proxy.get_status(), status_reply(0, 512))
        self.start(proxy)
        poller = ReportPoller(proxy)
        finals = self.finals(poller, [(i, e) for i in range(pairs)
                                      for e in (ENDPOINT_SOURCE, ENDPOINT_DESTINATION)], 60)
        for i in range(pairs):
            source, destination = finals[i, ENDPOINT_SOURCE], finals[i, ENDPOINT_DESTINATION]
            self.assertGreater(source["request_blocks_written"], 0, "flow %d" % i)
            self.assertEqual(destination["bytes_read"], source["bytes_written"], "flow %d" % i)
        # No source went through a reporting interval of its write time
        # without writing.
        for report in poller.reports:
            if report["type"] == KIND_FINAL or report["endpoint"] != ENDPOINT_SOURCE:
                continue
            if report["end"] < finals[report["id"], ENDPOINT_SOURCE]["begin"] + 1.0:
                self.assertGreater(report["bytes_written"], 0, report)


class RawPeer(FlowTestCase):
    """Python plays the source against destination endpoints of one daemon."""

    MAX = 1000

    def setUp(self):
        self.daemon, self.proxy = self.start_daemon()
        self.poller = ReportPoller(self.proxy)

    def raw_destination(self, flow_id, **settings):
        values = dict(flow_id=flow_id, read_duration=30.0, maximum_block_size=self.MAX)
        values.update(settings)
        return add_destination(self.proxy, **values)["listen_data_port"]

    def add_background_flow(self):
        """A daemon-to-daemon flow (id 100) on the same daemon, writing 100 blocks a second."""
        port = add_destination(self.proxy, flow_id=100, read_duration=30.0,
                               reporting_interval=0.1)["listen_data_port"]
        add_source(self.proxy, flow_id=100, destination_port=port, write_duration=30.0,
                   read_duration=0.0, request_size=1000.0, gap=0.01)

    def assertBackgroundMoving(self, num_flows=2):
        """An interval report of the background flow that begins now shows bytes read."""
        since = time.time()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.poller.poll()
            if any(r["begin"] >= since and r["bytes_read"] > 0
                   for r in self.poller.intervals(100, ENDPOINT_DESTINATION)):
                break
            time.sleep(0.05)
        else:
            self.fail("the background flow stopped moving")
        self.assertEqual(self.proxy.get_status(), status_reply(1, num_flows))

    def connect(self, port):
        peer = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(peer.close)
        return peer

    def final(self, flow_id):
        return self.finals(self.poller, [(flow_id, ENDPOINT_DESTINATION)])[
            flow_id, ENDPOINT_DESTINATION]

    def assertEnded(self, peer):
        """The daemon closes its end without sending anything more."""
        self.assertEqual(receive_exactly(peer, 1, FINALS_TIMEOUT), b"")

    def test_responses_on_the_wire(self):
        for flow_id, counting in ((1, True), (2, False)):
            with self.subTest(byte_counting=counting):
                # Each flow is the daemon's only one and ends before the next is added.
                peer = self.connect(self.raw_destination(flow_id, byte_counting=counting))
                self.start(self.proxy)
                fill = counting_pattern if counting else (lambda a, b: bytes(b - a))
                stamp_b, stamp_c = now_timestamp(), (now_timestamp()[0], 123456789)
                tail_a, tail_b, tail_c = b"ABCDEFGHIJKLMNOP", b"0123456789abcdef", bytes(
                    range(200, 216))
                peer.sendall(make_block(100, 60, (0, 0), tail_a)
                             + make_block(200, 40, stamp_b, tail_b)
                             + make_block(300, 300, stamp_c, tail_c) + make_block(50, 0))
                # A request without a timestamp keeps the responder's own bytes 24..39.
                expected = [
                    struct.pack("!ii", 60, -1) + bytes(16) + fill(24, 60),
                    struct.pack("!ii", 40, -1) + struct.pack("=qq", *stamp_b) + tail_b,
                    struct.pack("!ii", 300, -1) + struct.pack("=qq", *stamp_c) + tail_c
                    + fill(40, 300),
                ]
                for block in expected:
                    self.assertEqual(receive_exactly(peer, len(block)), block)
                peer.shutdown(socket.SHUT_WR)
                self.assertEnded(peer)
                report = self.final(flow_id)
                self.assertEqual(
                    [report[k] for k in ("request_blocks_read", "response_blocks_written",
                                         "response_blocks_read", "bytes_read", "bytes_written")],
                    [4, 3, 0, 650, 400])
                self.assertEqual(report["letters"], "nn")
                self.assertSamples(report, "iat", 3)
        self.assertTrue(self.daemon.wait_for_log("premature shutdown of server flow", 5))

    def test_illegal_block_sizes_are_skipped(self):
        port = self.raw_destination(3)
        self.add_background_flow()
        self.start(self.proxy)
        peer = self.connect(port)

        def answered(block, stamp):
            peer.sendall(block)
            self.assertEqual(parse_header(receive_exactly(peer, 40)), (40, -1, stamp))

        peer.sendall(make_block(39, 0, length=40))  # read as a 40-byte block
        first = now_timestamp()
        answered(make_block(100, 40, first), first)
        # An illegal size takes the previous block's size, here 100.
        peer.sendall(make_block(self.MAX + 1, 0, length=100))
        second = (first[0], 1)
        answered(make_block(60, 40, second), second)
        # Garbage is parsed in blocks of the last legal size, 60, and answered by nothing.
        third = (first[0], 2)
        answered(b"\xab" * 600 + make_block(100, 40, third), third)
        self.assertBackgroundMoving(num_flows=3)
        peer.close()
        report = self.final(3)
        self.assertEqual([report[k] for k in ("request_blocks_read", "response_blocks_written",
                                              "bytes_read")], [15, 3, 1000])
        log = self.daemon.log()
        garbage = struct.unpack("!i", b"\xab" * 4)[0]
        for text in ("flow 3 parsed illegal cbs 39, ignoring (max: 1000)",
                     "flow 3 parsed illegal cbs 1001, ignoring (max: 1000)",
                     "flow 3 parsed illegal cbs %d, ignoring (max: 1000)" % garbage,
                     "flow 3 parsed illegal qbs %d, ignoring (max: 1000)" % garbage):
            self.assertIn(text, log)
        self.assertEqual(log.count("flow 3 parsed illegal cbs %d" % garbage), 10)
        self.assertBackgroundMoving()

    def test_illegal_response_sizes_get_no_response(self):
        port = self.raw_destination(4)
        self.start(self.proxy)
        peer = self.connect(port)
        stamp = now_timestamp()
        peer.sendall(make_block(100, 39, (stamp[0], 1))
                     + make_block(100, self.MAX + 1, (stamp[0], 2)) + make_block(100, 40, stamp))
        # The first response to arrive answers the third block.
        self.assertEqual(parse_header(receive_exactly(peer, 40)), (40, -1, stamp))
        # A block marked as a response gives a round-trip time from its timestamp.
        peer.sendall(make_block(40, -1, now_timestamp()))
        peer.shutdown(socket.SHUT_WR)
        self.assertEnded(peer)
        report = self.final(4)
        self.assertEqual([report[k] for k in ("request_blocks_read", "response_blocks_written",
                                              "response_blocks_read", "bytes_read")],
                         [3, 1, 1, 340])
        self.assertSamples(report, "rtt", 1)
        self.assertLess(report["rtt_max"], 10.0)
        log = self.daemon.log()
        self.assertIn("flow 4 parsed illegal qbs 39, ignoring (max: 1000)", log)
        self.assertIn("flow 4 parsed illegal qbs 1001, ignoring (max: 1000)", log)

    def test_peer_closing_in_the_middle_of_a_block(self):
        port = self.raw_destination(5)
        self.add_background_flow()
        self.start(self.proxy)
        peer = self.connect(port)
        peer.sendall(make_block(self.MAX, 0, now_timestamp(), length=340))
        time.sleep(0.1)
        peer.close()
        report = self.final(5)
        self.assertEqual((report["bytes_read"], report["request_blocks_read"]), (340, 0))
        self.assertTrue(self.daemon.wait_for_log("premature shutdown of server flow", 5))
        self.assertBackgroundMoving()

    def test_peer_resetting_the_connection(self):
        port = self.raw_destination(6)
        self.add_background_flow()
        self.start(self.proxy)
        peer = self.connect(port)
        peer.sendall(make_block(100, 0, now_timestamp()) + make_block(100, 0, length=50))
        time.sleep(0.1)
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        peer.close()
        report = self.final(6)
        self.assertEqual(report["request_blocks_read"], 1)
        self.assertTrue(100 <= report["bytes_read"] <= 150, report["bytes_read"])
        self.assertBackgroundMoving()


class PythonDestination(FlowTestCase):
    """A daemon's source connects to a Python listener, which reads its requests."""

    def setUp(self):
        self.daemon, self.proxy = self.start_daemon()

    def listen(self, port=0):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(10)
        return listener

    def accept(self, listener):
        peer, _ = listener.accept()
        self.addCleanup(peer.close)
        return peer

    def source(self, flow_id, port, **settings):
        values = dict(flow_id=flow_id, destination_port=port, write_duration=30.0,
                      read_duration=30.0, maximum_block_size=1000, request_size=300.0, gap=0.05)
        values.update(settings)
        add_source(self.proxy, **values)

    def read_requests(self, peer, count, size, requested):
        """count request blocks: header checked, bytes 24 on returned with the timestamps."""
        stamps, bodies = [], []
        for _ in range(count):
            block = receive_exactly(peer, size)
            self.assertEqual(len(block), size)
            block_size, requested_size, stamp = parse_header(block)
            self.assertEqual((block_size, requested_size), (size, requested))
            self.assertTrue(0 <= stamp[1] < 1_000_000_000)
            self.assertLess(abs(stamp[0] + stamp[1] / 1e9 - time.time()), 5.0)
            stamps.append(stamp)
            bodies.append(block[24:])
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(len(set(stamps)), count)
        return stamps, bodies

    def stop_and_final(self, flow_id):
        self.proxy.stop_flow({"flow_id": flow_id})
        return self.finals(ReportPoller(self.proxy), [(flow_id, ENDPOINT_SOURCE)])[
            flow_id, ENDPOINT_SOURCE]

    def test_request_blocks_on_the_wire(self):
        for flow_id, counting in ((1, True), (2, False)):
            with self.subTest(byte_counting=counting):
                listener = self.listen()
                self.source(flow_id, listener.getsockname()[1], byte_counting=counting)
                peer = self.accept(listener)
                self.start(self.proxy)
                _, bodies = self.read_requests(peer, 5, 300, 0)
                expected = counting_pattern(24, 300) if counting else bytes(276)
                for body in bodies:
                    self.assertEqual(body, expected)
                report = self.stop_and_final(flow_id)
                self.assertGreaterEqual(report["request_blocks_written"], 5)
                self.assertEqual(report["bytes_written"], 300 * report["request_blocks_written"])

    def test_source_measures_round_trips_from_responses(self):
        listener = self.listen()
        self.source(3, listener.getsockname()[1], request_size=100.0, response_size=50.0)
        peer = self.accept(listener)
        self.start(self.proxy)
        answered = 5
        for _ in range(answered):
            (stamp,), _ = self.read_requests(peer, 1, 100, 50)
            peer.sendall(make_block(50, -1, stamp))
        time.sleep(0.2)
        report = self.stop_and_final(3)
        self.assertEqual((report["response_blocks_read"], report["bytes_read"]), (answered, 250))
        self.assertSamples(report, "rtt", answered)
        self.assertGreater(report["rtt_min"], 0.0)
        self.assertLess(report["rtt_max"], 10.0)

    def test_late_connect_waits_for_the_start(self):
        port = free_port()
        self.source(4, port, late_connect=1)
        listener = self.listen(port)
        readable, _, _ = select.select([listener], [], [], 0.3)
        self.assertEqual(readable, [], "the source connected before the start")
        self.start(self.proxy)
        peer = self.accept(listener)
        self.read_requests(peer, 2, 300, 0)
        report = self.stop_and_final(4)
        self.assertGreaterEqual(report["request_blocks_written"], 2)


if __name__ == "__main__":
    unittest.main()
